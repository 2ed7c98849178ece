#pragma once
// How one clip will play, changed without playing it: its trim, its volume and its
// looping. Each is stored in the library and written to the state file; volume and loop
// also reach a clip already on air through the maps the outputs read while they play.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "model/app_state.h"
#include "model/command.h"

namespace vorn::playback {

// Volume calls for one id are ordered by arrival and the latest arrival wins. Each call is
// its own task, so two could otherwise reach the map and the library lock in opposite
// orders: the clip would sound at one value, be stored at another, and the last step of a
// drag would be lost.
class VolumeOrder {
 public:
  // Numbers a call for `id`, in arrival order.
  std::uint64_t arrive(const std::string& id);
  // Runs `write` when `seq` is newer than the last number written to the live map.
  template <class Write>
  void apply_live(const std::string& id, std::uint64_t seq, Write write) {
    std::lock_guard lock(mu_);
    auto& last = live_[id];
    if (seq <= last) return;
    last = seq;
    write();
  }
  // True when no later call for `id` has arrived: only that call stores its value. The
  // overtaken ones store nothing, so a burst costs one save.
  bool is_latest(const std::string& id, std::uint64_t seq);
  // Call `seq` put its value into the library (under the library lock).
  void stored(const std::string& id, std::uint64_t seq);
  // Runs `write` (the stored value into the live map) unless a call has arrived whose
  // value is not stored yet: a clip fired during a drag keeps the newest level.
  template <class Write>
  void apply_stored(const std::string& id, Write write) {
    std::lock_guard lock(mu_);
    if (issued_[id] != stored_[id]) return;
    write();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::uint64_t> issued_;
  std::map<std::string, std::uint64_t> live_;
  std::map<std::string, std::uint64_t> stored_;
};

// The item's stored volume into the live map, unless a newer one is on its way to the
// library (firing and the local player start).
void apply_stored_volume(AppState& st, const MediaItem& item);

// 0.0..1.0 (below first, then above).
double clamp_volume(double vol);

// set_in_marker {id, secs} / set_out_marker {id, secs} / clear_markers {id} -> null
rt::Task<Reply> set_in_marker(AppState& st, Args args);
rt::Task<Reply> set_out_marker(AppState& st, Args args);
rt::Task<Reply> clear_markers(AppState& st, Args args);
// set_clip_volume {id, vol} -> null: the live map first, then volume_scale.
rt::Task<Reply> set_clip_volume(AppState& st, Args args);
// set_loop_mode {id, enabled} -> null: loop_mode, then the overrides of NDI and the kvq
// output of the item's kind (whatever the save gives).
rt::Task<Reply> set_loop_mode(AppState& st, Args args);

}  // namespace vorn::playback
