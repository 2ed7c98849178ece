#pragma once
// The one record through which every console command reaches the running system.
// Built once by the start-up routine and registered with the shell; never replaced.
//
// Locks: `library`, `settings` and `player` are asynchronous mutexes (may be held across
// waits); everything in a Locked<> cell is a short blocking lock, never held across a
// wait. Where two are held: library first, then settings or the job registry.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async_mutex.h"
#include "core/locked.h"
#include "model/records.h"
#include "model/settings.h"
#include "shell/shell.h"

namespace vorn {

// Defined with their subsystems; AppState only shares them.
struct LocalPlayer;  // player.h
namespace outputs {
struct NdiOutputHandle;  // outputs/handles.h
struct KvqOutputHandle;
}  // namespace outputs
namespace remote {
struct AccessList;  // remote/access.h
}  // namespace remote

using ClipVolumes = Locked<std::map<std::string, double>>;

struct AppState {
  std::vector<std::string> available_encoders;         // fixed after start-up
  std::vector<std::string> kvq_codecs;                 // "raw", then "h264"/"h265"; fixed
  std::optional<std::string> kvq_codec_fallback;       // the configured codec that fell back to raw
  std::shared_ptr<AsyncLocked<State>> library;
  std::shared_ptr<AsyncLocked<LocalPlayer>> player;
  std::shared_ptr<outputs::NdiOutputHandle> ndi;
  std::shared_ptr<outputs::KvqOutputHandle> kvq_video;
  std::shared_ptr<outputs::KvqOutputHandle> kvq_audio;
  std::shared_ptr<AsyncLocked<Settings>> settings;     // the live settings
  std::shared_ptr<ClipVolumes> clip_volumes;           // media id -> volume factor
  std::shared_ptr<Locked<std::optional<std::string>>> titler_url;
  std::shared_ptr<std::atomic<std::uint64_t>> titler_generation;
  std::shared_ptr<Locked<std::optional<std::string>>> titler_clip;
  std::shared_ptr<Locked<remote::AccessList>> access_list;
  std::uint64_t window_xid = 0;                        // X11 id of the window, 0 elsewhere
  Locked<std::map<std::string, std::chrono::steady_clock::time_point>> repeat_guard;

  // The application handle: events to the console and back-end listeners.
  shell::Shell* app_shell = nullptr;
};

}  // namespace vorn
