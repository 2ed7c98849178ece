/*
 * Handles the console commands that change a clip's markers, volume and looping. Marker edits go
 * through library::edit_media alone, while volume and loop changes also go to the live maps. Those
 * two lock the library, change the item, request the write, unlock and only then await the save.
 * Volume calls also pass through one process-wide VolumeOrder, which numbers them and decides
 * which may reach the map and the library.
 */
#include "playback/clip_cmds.h"

#include <algorithm>

#include "library/mutation.h"
#include "outputs/handles.h"
#include "playback/fire.h"

namespace vorn::playback {

std::uint64_t VolumeOrder::arrive(const std::string& id) {
  std::lock_guard lock(mu_);
  // Numbers start at 1, so the 0 of a fresh entry in the other maps means nothing written yet.
  return ++issued_[id];
}

bool VolumeOrder::is_latest(const std::string& id, std::uint64_t seq) {
  std::lock_guard lock(mu_);
  return issued_[id] == seq;
}

void VolumeOrder::stored(const std::string& id, std::uint64_t seq) {
  std::lock_guard lock(mu_);
  auto& last = stored_[id];
  // Keeps the highest number, so a late report of an older call cannot move the mark back.
  last = std::max(last, seq);
}

double clamp_volume(double vol) { return std::min(std::max(vol, 0.0), 1.0); }

namespace {

VolumeOrder& volume_order() {
  // Never destroyed, so a command still running at process exit can use it.
  static auto* order = new VolumeOrder;
  return *order;
}

}  // namespace

void apply_stored_volume(AppState& st, const MediaItem& item) {
  if (!st.clip_volumes) return;
  // The map is locked while the order's mutex is held, as in set_clip_volume. Code that took the
  // two the other way round could deadlock.
  volume_order().apply_stored(item.id, [&] { st.clip_volumes->with([&](auto& m) { m[item.id] = item.volume_scale; }); });
}

rt::Task<Reply> set_in_marker(AppState& st, Args args) {
  const auto id = args.req<std::string>("id");
  const auto secs = args.req<double>("secs");
  // The lambda refers to secs, which lives in this coroutine's frame and so outlasts the awaited
  // edit.
  co_return library::null_or_error(
      co_await library::edit_media(st, id, [&](MediaItem& m) { m.in_marker_secs = secs; }));
}

rt::Task<Reply> set_out_marker(AppState& st, Args args) {
  const auto id = args.req<std::string>("id");
  const auto secs = args.req<double>("secs");
  co_return library::null_or_error(
      co_await library::edit_media(st, id, [&](MediaItem& m) { m.out_marker_secs = secs; }));
}

rt::Task<Reply> clear_markers(AppState& st, Args args) {
  const auto id = args.req<std::string>("id");
  co_return library::null_or_error(co_await library::edit_media(st, id, [&](MediaItem& m) {
    m.in_marker_secs.reset();
    m.out_marker_secs.reset();
  }));
}

rt::Task<Reply> set_clip_volume(AppState& st, Args args) {
  const auto id = args.req<std::string>("id");
  const double vol = clamp_volume(args.req<double>("vol"));

  // Numbered and heard in the command's turn, before the library lock is awaited: the
  // outputs hear the value in arrival order even while another command holds the library.
  VolumeOrder& order = volume_order();
  const std::uint64_t seq = order.arrive(id);
  if (st.clip_volumes) order.apply_live(id, seq, [&] { st.clip_volumes->with([&](auto& m) { m[id] = vol; }); });
  args.end_turn();

  auto lib = co_await st.library->lock();
  MediaItem* item = find_media(*lib, id);
  if (!item) co_return Error(std::string(library::kMediaNotFound));
  // Checked after the wait for the lock, since newer calls may have arrived meanwhile. If calls 4
  // and 5 are both waiting, 4 replies null here without saving and 5 stores its value.
  if (!order.is_latest(id, seq)) co_return reply_null();
  item->volume_scale = vol;
  // From here issued and stored agree, so apply_stored_volume may again copy the library's value
  // into the live map.
  order.stored(id, seq);
  // Requested while the library is still locked, before another command can alter the item; the
  // lock is released before the save is awaited so that others need not wait for it.
  const StateWrite write = request_library_write(st.library);
  lib.unlock();
  auto written = write.outcome();
  Status saved = co_await std::move(written);
  co_return library::null_or_error(std::move(saved));
}

rt::Task<Reply> set_loop_mode(AppState& st, Args args) {
  const auto id = args.req<std::string>("id");
  const bool enabled = args.req<bool>("enabled");

  auto lib = co_await st.library->lock();
  MediaItem* item = find_media(*lib, id);
  if (!item) co_return Error(std::string(library::kMediaNotFound));
  item->loop_mode = enabled;
  // Read now because item points into the library and must not be used after the unlock.
  const bool audio = is_audio_item(*item);
  const StateWrite write = request_library_write(st.library);
  lib.unlock();

  // Set in the command's turn, whatever the save gives: the running clip follows what is
  // in memory, and a failed save leaves it for the next successful one.
  const auto& kvq = audio ? st.kvq_audio : st.kvq_video;
  if (kvq) outputs::kvq_set_loop_override(*kvq->loop_overrides, id, enabled);
  // NDI gets the override for audio and video items alike, unlike the kvq outputs, which are
  // chosen by kind.
  if (st.ndi) outputs::kvq_set_loop_override(*st.ndi->loop_overrides, id, enabled);
  args.end_turn();
  auto written = write.outcome();
  Status saved = co_await std::move(written);
  co_return library::null_or_error(std::move(saved));
}

}  // namespace vorn::playback
