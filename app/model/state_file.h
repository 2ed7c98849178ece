#pragma once
// The persisted library on disk: {HOME}/.local/share/vorn-ziru/vorn-ziru.json, pretty JSON
// with two-space indentation, without waveform peaks (they live in their own cache files).
#include <memory>
#include <string>
#include <string_view>

#include "core/async_mutex.h"
#include "core/error.h"
#include "core/runtime.h"
#include "model/data_folder.h"
#include "model/records.h"

namespace vorn {

// {app_data_dir}/vorn-ziru.json
std::string state_file_path();

// The text save_state writes: every waveform_peaks as null, no line end after the brace.
std::string state_file_text(const State& state);

// One writer owns the state file, on a thread of its own, so no command waits behind the
// disk. A change asks for a write while it still holds the library lock: a copy of the
// library is taken then (its text is made by the writer, off the lock), so the requests
// reach the writer in the order of the changes. Requests that
// come while a write runs are served together by the next write, which carries the
// latest text; everyone waiting gets that write's outcome. The file is replaced
// atomically (a temporary file in the same folder, synced, then renamed over it, mode
// 0600), so a failed write leaves the previous file as it was.
// Errors: "creating {folder}" or "writing {file}", the OS error as cause.
class StateWrite {
 public:
  struct Batch;
  explicit StateWrite(std::shared_ptr<Batch> batch) : batch_(std::move(batch)) {}
  // The outcome of the write that carries the change; await it after the library lock
  // is released.
  rt::Task<Status> outcome() const;
  // The same, blocking the calling thread.
  Status wait() const;

 private:
  std::shared_ptr<Batch> batch_;
};

// The caller holds the library lock and has just changed `state`. Dropping the result is
// fine: the write happens all the same.
StateWrite request_state_write(State& state);
// The same for a command, which has the library itself: the writer makes the text when
// its write begins, from a copy taken under the library lock once for every change it
// carries, so a burst of edits on a large library holds the library for one copy, not one
// text each.
// Never from a caller that waits for the write while it still holds the lock.
StateWrite request_library_write(const std::shared_ptr<AsyncLocked<State>>& library);

// Writes the whole state file and waits for it. The caller must not hold the library
// lock (the write in progress may be waiting for it): a state of its own, or a test.
Status save_state(const State& state);

// Until no write is waiting or running: the program may end without losing a change
// that was already answered or is about to be.
void wait_state_writes_done();
rt::Task<void> state_writes_done();

// Reads a complete state file text; nothing partial on error.
Result<State> read_state(std::string_view text);

// The library the program starts with: the state file when it exists, else a legacy
// "vorn-ziru.json" in the working folder, else a new one with "Scene 1" active. Only a
// regular file is read (a FIFO or a device in its place would hold start-up for ever).
// Errors: "reading {file}" or "parsing {file}" ("reading legacy vorn-ziru.json" ...), the
// cause inside.
Result<State> load_library();

// A library from before scenes gets "Scene 1" holding every item; one without an active
// scene, its first.
void migrate_library(State& state);

// The scene whose id is active_scene_id (first match), or null.
Scene* active_scene_mut(State& state);

}  // namespace vorn
