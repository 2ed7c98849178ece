// What the playouts share: the queue check before a clip starts, the answer to a Play
// that reaches a running clip, and the program's table of playouts.
#include <malloc.h>

#include <atomic>
#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/runtime.h"
#include "outputs/audio_only_playout.h"
#include "outputs/encoded_playout.h"
#include "outputs/kvq_output.h"
#include "outputs/raw_playout.h"

namespace vorn::outputs {

ClipOutcome outcome_of_play(PlayRequest request, std::string_view current_path) {
  if (request.path == current_path && request.start_secs == 0.0)
    return ClipOutcome::Restart{std::move(request.id), request.end_secs, request.in_secs, request.loop_enabled};
  return ClipOutcome::Play{std::move(request)};
}

std::optional<ClipOutcome> check_queue_before_start(Receiver<KvqCommand>& commands, std::string_view path,
                                                    std::optional<KvqCommand> first) {
  std::optional<PlayRequest> newest;
  if (auto cmd = take_queued_plays(commands, newest, std::move(first))) {
    if (cmd->is<KvqCommand::Stop>() || cmd->is<KvqCommand::Reconfigure>()) return ClipOutcome::Stopped{};
    // A Pause or SetEnd behind the Play is meant for the clip about to start: its playout
    // reads it first. One behind a newer Play goes with that one's hand-over.
    commands.put_back(std::move(*cmd));
  }
  if (!newest) return std::nullopt;
  return outcome_of_play(std::move(*newest), path);
}

engine::Nv12Frame black_nv12_frame(uint32_t width, uint32_t height) {
  const size_t luma = size_t{width} * height;
  engine::Nv12Frame f(engine::nv12_size(width, height), engine::kNeutralChroma);
  std::fill(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(luma), engine::kBlackLuma);
  return f;
}

uint64_t ns_since(MonoClock::time_point base) {
  auto d = MonoClock::now() - base;
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

void release_freed_memory() {
  constexpr int64_t kMinGapNs = 1'000'000'000;
  static std::atomic<int64_t> last_ns{0};
  static std::atomic<bool> deferred{false};
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(MonoClock::now().time_since_epoch()).count();
  int64_t last = last_ns.load();
  if (now - last >= kMinGapNs && last_ns.compare_exchange_strong(last, now)) {
    boost::asio::post(rt::blocking_pool(), [] { (void)malloc_trim(0); });
    return;
  }
  // Asked again within the second (a decoder that ended just after its clip's release): done
  // at the second's end, or what was freed since would stay resident until the next request.
  if (deferred.exchange(true)) return;
  // The runtime's own timers: a timer on the blocking pool would open descriptors of its own.
  auto timer = std::make_shared<boost::asio::steady_timer>(rt::io(), std::chrono::nanoseconds(last + kMinGapNs - now));
  timer->async_wait([timer](const boost::system::error_code&) {
    deferred = false;
    release_freed_memory();
  });
}

VideoPlayouts default_video_playouts() {
  return VideoPlayouts{
      .raw = [](const PlayoutContext& ctx, const ClipRun& run, std::vector<engine::Nv12Frame> prepared) {
        ClipOutcome o = kvq_play_clip(ctx, run, std::move(prepared));
        release_freed_memory();
        return o;
      },
      .encoded = [](const PlayoutContext& ctx, const ClipRun& run, const EncodedStream& stream) {
        ClipOutcome o = kvq_play_encoded_clip(ctx, run, stream);
        release_freed_memory();
        return o;
      },
      // The output's own cache: an audio item played again is not decoded again.
      .audio_only = [cache = std::make_shared<engine::AudioCache>()](const PlayoutContext& ctx,
                                                                     const ClipRun& run) -> ClipOutcome {
        auto audio = engine::request_audio_decode(*cache, run.path);
        if (!audio) return ClipOutcome::Error{"failed to decode " + run.path};
        return kvq_play_audio_only(ctx, run, std::move(audio));
      },
  };
}

}  // namespace vorn::outputs
