// The encoded playout runs on the output thread; the encode thread and the sound re-chunker
// are detached threads that end by themselves once their queues close.
#include "outputs/encoded_playout.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/runtime.h"
#include "core/text.h"
#include "outputs/kvq_log.h"
#include "outputs/frame_clock.h"

namespace vorn::outputs {
namespace {

using namespace std::chrono_literals;
using Chunk = engine::AudioChunk;
using Unit = engine::EncodedUnit;

// At most four encoded units wait between the encode thread and the pacing loop.
constexpr size_t kUnitsCapacity = 4;
constexpr auto kWaitTick = 33ms;
// Longest wait for the first sound once the first unit is there; after it the clip starts without
// sound in hand.
constexpr auto kPreRoll = 300ms;
constexpr uint64_t kHeartbeatEveryUnits = 30;
// How often a long clip gives its freed memory back (ten seconds at 30/1).
constexpr uint64_t kReleaseEveryUnits = 300;
constexpr int64_t kJitterWarnMs = 3;

// The value itself is not interpreted: "0" turns the log on just as "1" does, as long as it is
// valid UTF-8.
bool jitter_log_on() {
  const char* v = std::getenv("KVQ_JITTER_LOG");
  return v && is_valid_utf8(v);
}

// The Annex-B scan both codecs share: true when a NAL header after a start code passes `is_idr`.
template <class IsIdr>
bool scan_for_idr(std::span<const uint8_t> d, IsIdr is_idr) {
  const size_t n = d.size();
  // A three-byte start code and its header byte need four bytes, so anything shorter, an empty
  // unit included, holds no NAL to test.
  if (n < 4) return false;
  size_t i = 0;
  // The bound keeps `d[i + 3]` readable, which is the header after a three-byte code. A four-byte
  // code has its header one byte further on and so needs its own `i + 4 < n` check. For 00 00 00
  // 01 65, `i` is 0, `header` is 4 and n is 5, so 0x65 is tested.
  while (i + 3 < n) {
    if (d[i] == 0 && d[i + 1] == 0) {
      size_t header = 0, code = 0;
      if (d[i + 2] == 1) {
        header = i + 3;
        code = 3;
      } else if (d[i + 2] == 0 && d[i + 3] == 1 && i + 4 < n) {
        header = i + 4;
        code = 4;
      }
      if (code != 0) {
        if (is_idr(d[header])) return true;
        // The scan resumes at the header byte of the rejected NAL, so a unit that opens with
        // parameter sets is searched on until a later IDR slice.
        i += code;
        continue;
      }
    }
    ++i;
  }
  return false;
}

// Plays one clip once, through a single call of run(). It keeps references to its four arguments,
// which must outlive it, while the threads it starts get their own copies and may outlive it.
// Destroying it drops the receiving ends of the queues, which is what lets those threads end.
class EncodedPlayout {
 public:
  EncodedPlayout(const PlayoutContext& ctx, const ClipRun& run, const EncodedStream& stream,
                 const EncodedPlayoutSeams& seams)
      : ctx_(ctx), run_(run), stream_(stream), seams_(seams), end_secs_(run.end_secs), frame_clock_(ctx, run) {}

  ClipOutcome run() {
    if (auto early = check_queue_before_start(ctx_.commands, run_.path)) return std::move(*early);
    // An out point at or before the start leaves nothing to play (a loop of nothing is an
    // error, or it would come round at once for ever).
    if (run_.end_secs && !(*run_.end_secs > run_.start_secs)) {
      // Without a `loop_again` callback, or when it says no, the empty range counts as a normal
      // end.
      if (run_.loop_again && run_.loop_again()) return leave(ClipOutcome::Error{"nothing to play before the out point"});
      return leave(ClipOutcome::Ended{});
    }
    // The rate has to be settled before the threads start: the encode job copies it, and the
    // deadlines must use the same interval.
    frame_clock_.resolve_rate();
    ctx_.sender.shm_mark_open();
    if (auto failed = start_threads()) return leave(std::move(*failed));

    Unit first;
    if (auto o = wait_first_unit(first)) return std::move(*o);
    std::optional<Chunk> pre_roll;
    if (auto o = frame_clock_.wait_first_sound(kPreRoll, pre_roll, [&] { return poll_commands(); })) return std::move(*o);
    // The clock starts only now, with the first unit in hand, so the encoder's start-up time does
    // not make frame 0 and its successors late.
    start_clock(first, std::move(pre_roll));
    return play();
  }

 private:
  std::optional<ClipOutcome> start_threads() {
    const engine::FrameRate rate = frame_clock_.rate();
    auto [unit_tx, unit_rx] = bounded_channel<Unit>(kUnitsCapacity);
    units_ = std::move(unit_rx);
    engine::EncodeJob job{.end_secs = run_.end_secs,
                          .path = run_.path,
                          .encoder_name = std::string(stream_.encoder.name),
                          .unit_sender = std::move(unit_tx),
                          .audio_sender = frame_clock_.open_sound(),
                          .start_secs = run_.start_secs,
                          .preview = ctx_.preview,
                          .fps_given = true,
                          .fps_num = rate.num,
                          .fps_den = rate.den,
                          .out_width = ctx_.width,
                          .out_height = ctx_.height,
                          .bitrate_kbps = stream_.bitrate_kbps,
                          .gop = stream_.gop_size,
                          .vaapi = stream_.encoder.vaapi,
                          .hevc = stream_.codec == kvq::Codec::H265,
                          .spare = stream_.spare,
                          .raw_wanted = [sender = ctx_.sender] { return sender.shm_receivers() > 0; },
                          .in_secs = run_.in_secs,
                          .loop_again = run_.loop_again};
    try {
      // Thread bodies must be copyable: the move-only job travels in a shared cell.
      auto cell = std::make_shared<engine::EncodeJob>(std::move(job));
      auto body = seams_.encode_thread ? seams_.encode_thread : std::function<void(engine::EncodeJob)>(
                                                                     engine::encoded_decode_thread);
      // The thread is detached, so it captures the job and the body by value and never `this`.
      rt::spawn_thread("kvq-encode", [cell, body] { body(std::move(*cell)); }).detach();
      frame_clock_.start_chunker();
    } catch (const std::system_error& e) {
      // When the second thread is the one that fails, the encode thread is already running; it
      // ends once this object is gone and its queues are closed.
      return ClipOutcome::Error{"encode thread: " + e.code().message()};
    }
    return std::nullopt;
  }

  ClipOutcome leave(ClipOutcome o) { return frame_clock_.leave(std::move(o)); }

  // What a command means while the clip runs; none: it goes on. `wake` tells the pacing
  // wait to send the waiting unit at once.
  std::optional<ClipOutcome> on_command(KvqCommand cmd, bool& wake) {
    if (auto* p = cmd.get_if<KvqCommand::Play>()) return leave(outcome_of_play(std::move(p->request), run_.path));
    if (auto* s = cmd.get_if<KvqCommand::SetEnd>()) {
      end_secs_ = s->end_secs;
      // Ending the wait sends the waiting unit ahead of its deadline, and play() then tests the
      // new out point straight after it.
      wake = true;
      return std::nullopt;
    }
    if (cmd.is<KvqCommand::Pause>()) return leave(ClipOutcome::Paused{});
    if (cmd.is<KvqCommand::Stop>() || cmd.is<KvqCommand::Reconfigure>()) return leave(ClipOutcome::Stopped{});
    wake = true;  // Mix, StopMix: for the audio output
    return std::nullopt;
  }

  std::optional<ClipOutcome> poll_commands() {
    // The wake flag has no effect here, as there is no pacing wait to end; only the outcome
    // counts.
    return frame_clock_.poll_commands([this](KvqCommand cmd, bool& wake) { return on_command(std::move(cmd), wake); });
  }

  // Nothing goes out on UDP while the encoder starts; the ring keeps beating.
  std::optional<ClipOutcome> wait_first_unit(Unit& first) {
    auto next_tick = MonoClock::now();
    for (;;) {
      if (auto o = poll_commands()) return o;
      RecvStatus st = RecvStatus::Timeout;
      if (auto u = units_.try_recv(&st)) {
        first = std::move(*u);
        return std::nullopt;
      }
      if (st == RecvStatus::Closed) return no_units();
      if (MonoClock::now() >= next_tick) {
        ctx_.sender.shm_heartbeat();
        // After a delay the next tick is counted from now, so missed heartbeats are not made up
        // one by one. With a tick due at 100 ms and handled at 150 ms, the next is due at 150 ms,
        // not 133.
        next_tick = std::max(next_tick + kWaitTick, MonoClock::now());
      }
      // The wait is cut to one command slice even when the next heartbeat is further off, so
      // commands are polled about every 5 ms.
      if (auto u = units_.recv_until(std::min(next_tick, MonoClock::now() + kCommandSlice), &st)) {
        first = std::move(*u);
        return std::nullopt;
      }
      // The queue closed before yielding a single unit, so this is an error; in play() the same
      // closing is the normal end of the clip.
      if (st == RecvStatus::Closed) return no_units();
    }
  }

  ClipOutcome no_units() { return leave(ClipOutcome::Error{"no frames encoded from '" + run_.path + "'"}); }

  void send_unit(const Unit& u, uint64_t pts) {
    const bool key = stream_.codec == kvq::Codec::H265 ? find_hevc_keyframe(u.data) : find_h264_keyframe(u.data);
    ctx_.sender.send_with_kind(pts, u.data, key ? 1 : 0);
    // The readers are counted again here because one may have left since the encode thread asked
    // `raw_wanted`.
    if (u.raw && ctx_.sender.shm_receivers() > 0) ctx_.sender.send_video_shm(pts, *u.raw);
  }

  void start_clock(const Unit& first, std::optional<Chunk> pre_roll) {
    frame_clock_.start_clock();
    jitter_log_ = jitter_log_on();
    send_unit(first, frame_clock_.pts(0));
    const float vol = clip_volume(ctx_.volumes, run_.id);
    kvq_log().info("[KVQ] encoded clip start: path='{}'", run_.path);
    // One more look without waiting: sound may have arrived since the pre-roll wait gave up.
    if (!pre_roll) pre_roll = frame_clock_.chunks().try_recv();
    if (pre_roll) frame_clock_.send_sound(*pre_roll, vol);
    // Unit 0 has just gone out, so play() numbers its units from 1.
    next_unit_ = 1;
  }

  void log_jitter(uint64_t n, MonoClock::time_point deadline) const {
    if (!jitter_log_) return;
    const auto late = MonoClock::now() - deadline;
    // Whole milliseconds are compared, rounded down: 2.9 ms late counts as 2 and is not logged,
    // 3.0 ms is.
    const int64_t ms = late.count() <= 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(late).count();
    if (ms >= kJitterWarnMs) kvq_log().warn("[KVQ-JITTER] f{} AU {}ms past deadline (pacer starved)", n, ms);
  }

  ClipOutcome play() {
    for (;;) {
      // pace() returns without taking a command when the deadline has already passed, so this poll
      // is what lets a Stop through while units keep arriving late.
      if (auto o = poll_commands()) return std::move(*o);
      RecvStatus st = RecvStatus::Timeout;
      auto u = units_.recv_for(kCommandSlice, &st);
      if (!u) {
        if (st == RecvStatus::Closed) return units_ran_out();
        // A timeout leaves `next_unit_` as it is, so the unit that comes later still gets its own
        // number, deadline and pts.
        continue;
      }
      if (seams_.unit_delay.count() > 0) std::this_thread::sleep_for(seams_.unit_delay);
      const uint64_t n = next_unit_;
      const auto deadline = frame_clock_.deadline(n);
      // Measured before pacing, so the lateness is that of the unit's arrival, not of the sleep
      // that follows.
      log_jitter(n, deadline);
      // A SetEnd, Mix or StopMix ends the wait.
      auto on_command = [this](KvqCommand cmd, bool& wake) { return this->on_command(std::move(cmd), wake); };
      if (auto o = frame_clock_.pace(deadline, on_command)) return std::move(*o);
      // Sound goes first, which keeps it one chunk ahead when the picture of frame `n` is sent.
      frame_clock_.send_due_sound(n);
      send_unit(*u, frame_clock_.pts(n));
      if (n % kHeartbeatEveryUnits == 0) ctx_.sender.shm_heartbeat();
      if (n % kReleaseEveryUnits == 0) release_freed_memory();
      next_unit_ = n + 1;
      // Tested after sending, so the last frame before the out point still goes out: with an out
      // point 60 frames in, unit 59 ends the clip.
      if (frame_clock_.at_out_point(end_secs_, n)) return leave(ClipOutcome::Ended{});
    }
  }

  ClipOutcome units_ran_out() { return frame_clock_.source_ended(ClipOutcome::Ended{}); }

  const PlayoutContext& ctx_;
  const ClipRun& run_;
  const EncodedStream& stream_;
  const EncodedPlayoutSeams& seams_;
  // Starts as the run's out point and is replaced by each SetEnd; none means no out point.
  std::optional<double> end_secs_;
  FrameClock frame_clock_;
  Receiver<Unit> units_;
  uint64_t next_unit_ = 0;
  bool jitter_log_ = false;
};

}  // namespace

bool find_h264_keyframe(std::span<const uint8_t> unit) {
  // The low five bits of an H.264 NAL header are its type, and 5 is an IDR slice: 0x65 & 0x1F = 5.
  return scan_for_idr(unit, [](uint8_t h) { return (h & 0x1F) == 5; });
}

bool find_hevc_keyframe(std::span<const uint8_t> unit) {
  return scan_for_idr(unit, [](uint8_t h) {
    // In HEVC the type sits in the six bits above the lowest one: 0x26 >> 1 = 19. Types 19 and 20
    // are the two IDR kinds; a CRA picture, type 21, is not marked as a keyframe.
    const int type = (h >> 1) & 0x3F;
    return type == 19 || type == 20;
  });
}

ClipOutcome kvq_play_encoded_clip(const PlayoutContext& ctx, const ClipRun& run, const EncodedStream& stream,
                                  const EncodedPlayoutSeams& seams) {
  return EncodedPlayout(ctx, run, stream, seams).run();
}

}  // namespace vorn::outputs
