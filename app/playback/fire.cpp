/*
 * Fires one library clip for the console: copies the item out under the library lock, swallows a
 * quick repeat, checks that the file plays, then starts it on the outputs and, for long clips, the
 * titler. The order matters: nothing is sent until the checks have passed, and the titler gets the
 * start position that the outputs were given.
 */
#include "playback/fire.h"

#include <mutex>

#include "library/mutation.h"
#include "library/unplayable.h"
#include "playback/clip_cmds.h"
#include "playback/titler_cmds.h"

namespace vorn::playback {

namespace {
std::mutex clock_mu;
std::function<TimePoint()> clock_fn;
}  // namespace

TimePoint monotonic_now() {
  // Copied out so the clock runs without the mutex held; a clock that called set_monotonic_clock
  // would otherwise deadlock.
  std::function<TimePoint()> fn;
  {
    std::lock_guard lock(clock_mu);
    fn = clock_fn;
  }
  return fn ? fn() : std::chrono::steady_clock::now();
}

void set_monotonic_clock(std::function<TimePoint()> clock) {
  std::lock_guard lock(clock_mu);
  clock_fn = std::move(clock);
}

bool repeat_guard_applies(const MediaItem& item, bool force) {
  if (force) return false;
  const double d = item.duration_secs.value_or(0.0);
  const double threshold = is_audio_item(item) ? kAudioGuardMinSecs : kVideoGuardMinSecs;
  // A length equal to the threshold is guarded: a video of 5.0 s is, one of 4.9 s is not.
  return !(d < threshold);
}

bool repeat_guard_pass(RepeatGuard& guard, const std::string& id, TimePoint now) {
  return guard.with([&](std::map<std::string, TimePoint>& m) {
    auto it = m.find(id);
    // The cast drops fractions, so 299.9 ms counts as 299 and is refused. A refused press does not
    // restart the window: with presses at 0, 200 and 310 ms, the third passes.
    if (it != m.end() && std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second) < kRepeatWindow)
      return false;
    m[id] = now;
    return true;
  });
}

onair::OnAirTargets on_air_targets(AppState& st) {
  return onair::OnAirTargets{.ndi = st.ndi,
                             .kvq_video = st.kvq_video,
                             .kvq_audio = st.kvq_audio,
                             .record_volume = [&st](const MediaItem& item) { apply_stored_volume(st, item); }};
}

rt::Task<Reply> play_to_ndi(AppState& st, Args args) {
  const auto id = args.req<std::string>("id");
  const auto start_secs = args.opt<double>("startSecs");
  const bool force = args.opt<bool>("force").value_or(false);

  auto lib = co_await st.library->lock();
  const MediaItem* found = find_media(*lib, id);
  if (!found) co_return Error(std::string(library::kMediaNotFound));
  // The pointer leads into the library, so the item must be copied before the lock goes.
  const MediaItem item = clone_media_item(*found);
  lib.unlock();

  if (repeat_guard_applies(item, force) && !repeat_guard_pass(st.repeat_guard, item.id, monotonic_now()))
    co_return reply_null();

  auto path = playable_path(item);
  if (!path) co_return Error(std::string(kNoLocalFile));
  // A file that cannot play never reaches the outputs: what is on air stays, and the
  // console takes the fire back.
  auto told = library::tell_if_unplayable(st, *path);
  if (Status playable = co_await std::move(told); !playable) co_return std::move(playable).error();

  auto send = onair::send_start(on_air_targets(st), item, std::move(*path),
                               {.start_secs = start_secs, .audio = onair::AudioStart::mix});
  const outputs::PlayRequest request = co_await std::move(send);

  if (item.duration_secs.value_or(0.0) > outbound::kTitledClipMinSecs) {
    auto start = console_titler_start(st, onair::title_start(item, request.start_secs));
    co_await std::move(start);
  }
  co_return reply_null();
}

}  // namespace vorn::playback
