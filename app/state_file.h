#pragma once
// The persisted library on disk: {HOME}/.local/share/vorn-ziru/vorn-ziru.json, pretty JSON
// with two-space indentation, without waveform peaks (they live in their own cache files).
#include <string>
#include <string_view>

#include "core/error.h"
#include "records.h"

namespace vorn {

// {HOME}/.local/share/vorn-ziru, HOME read at each call; "/tmp" stands in for a HOME that
// is unset or not UTF-8. An empty HOME gives "/.local/share/vorn-ziru".
std::string app_data_dir();
// {app_data_dir}/vorn-ziru.json
std::string state_file_path();

// The text save_state writes: every waveform_peaks as null, no line end after the brace.
std::string state_file_text(const State& state);

// Writes the whole state file; the caller holds the library lock. The file is replaced
// atomically (a temporary file in the same folder, synced, then renamed over it, mode
// 0600), so a failed save leaves the previous file as it was.
// Errors: "creating {folder}" or "writing {file}", the OS error as cause.
Status save_state(const State& state);

// Reads a complete state file text; nothing partial on error.
Result<State> read_state(std::string_view text);

// The scene whose id is active_scene_id (first match), or null.
Scene* active_scene_mut(State& state);

}  // namespace vorn
