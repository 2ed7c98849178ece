// The raw playout runs on the output thread; the decode thread, the sound re-chunker and
// the frame sender are detached threads that end by themselves once their queues close.
#include "outputs/raw_playout.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/runtime.h"
#include "engine/av.h"
#include "engine/frame_pool.h"
#include "outputs/kvq_log.h"
#include "outputs/udp_shortfall.h"

namespace vorn::outputs {
namespace {

using namespace std::chrono_literals;
using Frame = engine::Nv12Frame;
using Chunk = engine::AudioChunk;
// A frame for the send thread, with the deadline its packets are scheduled from.
struct HandOff {
  uint64_t pts;
  MonoClock::time_point due;
  Frame frame;
  bool first = false;  // the clip's first picture
};

constexpr auto kFirstFrameTick = 33ms;
constexpr auto kFirstSoundWait = 300ms;
constexpr uint64_t kProgressEvery = 300;
constexpr size_t kHandOffCapacity = 2;
// How long a playout that leaves waits for its send thread to put out what it still holds.
constexpr auto kSendDrainWait = 250ms;

// Set when a send thread has put out its last frame; asks it to drop what it still holds.
class SendLatch {
 public:
  void discard() { discard_.store(true); }
  bool discarding() const { return discard_.load(); }
  void release() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  bool wait_for(MonoClock::duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> discard_{false};
};

// The UDP half of each frame: the ring has it already. A frame left over once the stream was
// closed after `epoch` is not sent (it would follow the bye), nor one still queued when the
// playout was stopped (the picture after a Stop is black, at once).
void video_send_thread(Receiver<HandOff> in, kvq::KvqSender sender, uint32_t epoch, std::chrono::milliseconds delay,
                       std::shared_ptr<SendLatch> latch) {
  struct Release {
    SendLatch& l;
    ~Release() { l.release(); }
  } release{*latch};
  while (auto item = in.recv()) {
    if (latch->discarding()) {
      engine::recycle_frame_buffer(std::move(item->frame));
      continue;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    sender.send_video_udp(item->pts, item->frame, epoch, item->due, item->first);
    engine::recycle_frame_buffer(std::move(item->frame));
  }
}

std::string system_text(const std::system_error& e) { return e.code().message(); }

class RawPlayout {
 public:
  RawPlayout(const PlayoutContext& ctx, const ClipRun& run, std::vector<Frame> prepared, const RawPlayoutSeams& seams)
      : ctx_(ctx),
        run_(run),
        prepared_(std::move(prepared)),
        seams_(seams),
        end_secs_(run.end_secs),
        frame_clock_(ctx, run) {}

  ClipOutcome run() {
    if (auto early = check_queue_before_start(ctx_.commands, run_.path)) return std::move(*early);
    // An out point at or before the start leaves nothing to play (a loop of nothing is an
    // error, or it would come round at once for ever).
    if (run_.end_secs && !(*run_.end_secs > run_.start_secs)) {
      if (run_.loop_again && run_.loop_again()) return leave(ClipOutcome::Error{"nothing to play before the out point"});
      return leave(ClipOutcome::Ended{});
    }
    frame_clock_.resolve_rate();

    ctx_.sender.shm_mark_open();
    auto [frame_tx, frame_rx] = bounded_channel<Frame>(engine::kFrameChannelCapacity);
    frames_ = std::move(frame_rx);
    engine::Nv12DecodeJob job{.end_secs = run_.end_secs,
                              .path = run_.path,
                              .video_sender = std::move(frame_tx),
                              .audio_sender = frame_clock_.open_sound(),
                              .start_secs = run_.start_secs,
                              .preview = ctx_.preview,
                              .out_width = ctx_.width,
                              .out_height = ctx_.height,
                              .rate = frame_clock_.rate(),
                              .in_secs = run_.in_secs,
                              .loop_again = run_.loop_again};
    try {
      auto delay = seams_.decoder_delay;
      rt::spawn_thread("kvq-decode", [job = std::move(job), delay]() mutable {
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        engine::nv12_decode_thread(std::move(job));
        release_freed_memory();  // its codec's buffers and pictures are free now
      }).detach();
      frame_clock_.start_chunker();
    } catch (const std::system_error& e) {
      return ClipOutcome::Error{"decode thread: " + system_text(e)};
    }
    // Started while the decoder opens the file, so the first picture never waits for it.
    if (auto o = start_sending()) return std::move(*o);

    if (auto o = wait_first_frame()) return std::move(*o);
    if (pause_on_first_frame_) return frame_clock_.leave(ClipOutcome::Paused{current_});
    // The bridging pictures have done their work: freed before the next loop's grab starts,
    // so the two sets of pictures are never held at once.
    prepared_ = {};
    if (ctx_.on_first_picture) ctx_.on_first_picture();
    // The first picture goes out as soon as it is here; its sound, which carries the same
    // pts, follows it when the decoder has a chunk of it.
    start_picture();
    std::optional<Chunk> first_chunk;
    if (auto o = frame_clock_.wait_first_sound(kFirstSoundWait, first_chunk, [&] { return poll_commands(current_); })) {
      finish_sending(true);
      return std::move(*o);
    }
    start_sound(std::move(first_chunk));
    ClipOutcome outcome = play();
    // The frames still queued are the clip's last ones at its end, and stale after anything
    // else that ends it.
    finish_sending(!outcome.is<ClipOutcome::Ended>());
    return outcome;
  }

 private:
  ClipOutcome leave(ClipOutcome o) { return frame_clock_.leave(std::move(o)); }

  // What a command means while the clip runs; none: it goes on (a SetEnd, which ends a
  // pacing wait through `wake`, or a command that does not concern the video output).
  std::optional<ClipOutcome> on_command(KvqCommand cmd, const Frame& hold, bool& wake) {
    if (auto* p = cmd.get_if<KvqCommand::Play>()) return leave(outcome_of_play(std::move(p->request), run_.path));
    if (auto* s = cmd.get_if<KvqCommand::SetEnd>()) {
      end_secs_ = s->end_secs;
      wake = true;
      return std::nullopt;
    }
    if (cmd.is<KvqCommand::Pause>()) {
      // Paused before its first picture (fired and paused at once): the clip is held on
      // that picture rather than on black.
      if (current_.empty()) {
        pause_on_first_frame_ = true;
        return std::nullopt;
      }
      return leave(ClipOutcome::Paused{hold});
    }
    if (cmd.is<KvqCommand::Stop>() || cmd.is<KvqCommand::Reconfigure>()) return leave(ClipOutcome::Stopped{});
    return std::nullopt;
  }

  std::optional<ClipOutcome> poll_commands(const Frame& hold) {
    return frame_clock_.poll_commands([&](KvqCommand cmd, bool& wake) { return on_command(std::move(cmd), hold, wake); });
  }

  std::optional<ClipOutcome> wait_first_frame() {
    // Prepared pictures go out at once, one a tick; once they are out (or without them)
    // only the ring beats, a tick after the last picture.
    size_t next_prepared = 0;
    auto next_tick = MonoClock::now() + (prepared_.empty() ? MonoClock::duration(kFirstFrameTick) : MonoClock::duration(0));
    for (;;) {
      if (auto o = poll_commands(ctx_.idle_frame)) return o;
      RecvStatus st = RecvStatus::Timeout;
      if (auto f = frames_.try_recv(&st)) {
        take_picture(std::move(*f));
        return std::nullopt;
      }
      if (st == RecvStatus::Closed) return no_frames();
      auto now = MonoClock::now();
      if (now >= next_tick) {
        const uint64_t pts = ns_since(ctx_.time_base);
        if (next_prepared < prepared_.size()) {
          ctx_.sender.send_video(pts, prepared_[next_prepared++]);
        } else {
          // The ring's readers are told the stream lives. UDP receivers keep what they
          // show (black, or the last picture of the clip going round): a raw black frame
          // would hold the wire as long as the first picture, which would wait behind it.
          ctx_.sender.shm_heartbeat();
        }
        // A late tick moves the later ones: no catch-up bursts.
        next_tick = MonoClock::now() + kFirstFrameTick;
      }
      auto f = frames_.recv_until(std::min(next_tick, MonoClock::now() + kCommandSlice), &st);
      if (f) {
        take_picture(std::move(*f));
        return std::nullopt;
      }
      if (st == RecvStatus::Closed) return no_frames();
    }
  }

  ClipOutcome no_frames() { return leave(ClipOutcome::Error{"no frames decoded from '" + run_.path + "'"}); }

  std::optional<ClipOutcome> start_sending() {
    auto [tx, rx] = bounded_channel<HandOff>(kHandOffCapacity);
    try {
      auto in = std::make_shared<Receiver<HandOff>>(std::move(rx));
      auto latch = std::make_shared<SendLatch>();
      rt::spawn_thread("kvq-video-send",
                       [in, sender = ctx_.sender, epoch = ctx_.sender.stream_epoch(), delay = seams_.send_delay, latch] {
                         video_send_thread(std::move(*in), sender, epoch, delay, latch);
                       })
          .detach();
      send_latch_ = std::move(latch);
    } catch (const std::system_error& e) {
      return leave(ClipOutcome::Error{"send thread: " + system_text(e)});
    }
    hand_off_ = std::move(tx);
    return std::nullopt;
  }

  // Frame 0 is due now.
  void start_picture() {
    frame_clock_.start_clock();
    send_frame(frame_clock_.pts(0), frame_clock_.deadline(0), true);
    kvq_log().info("[KVQ] clip start: path='{}' ts_play_start={}", run_.path, frame_clock_.pts(0));
    frames_sent_ = 1;
  }

  // The sound from the clock's start, one chunk ahead of the first picture.
  void start_sound(std::optional<Chunk> first) {
    float vol = clip_volume(ctx_.volumes, run_.id);
    if (first) frame_clock_.send_sound(*first, vol);
    while (frame_clock_.sound_sent_ns() < kChunkNs) {
      auto c = frame_clock_.chunks().try_recv();
      if (!c) break;
      frame_clock_.send_sound(*c, vol);
    }
  }

  // The ring takes every frame at its deadline, here; the UDP receivers get what their send
  // thread can put on the wire. Full (two frames behind) or closed: the frame is lost to UDP
  // alone, its pts stay on the grid.
  // The network's copy is handed over before the ring is written: the wire is the longer way.
  void send_frame(uint64_t pts, MonoClock::time_point due, bool first = false) {
    Frame copy = engine::take_frame_buffer(current_.size());
    std::copy(current_.begin(), current_.end(), copy.begin());
    if (hand_off_.try_send(HandOff{pts, due, std::move(copy), first}) != SendStatus::Ok) ++udp_dropped_;
    ctx_.sender.send_video_shm(pts, current_);
  }

  // The picture before it goes back to the buffers the decoder takes its next ones from.
  void take_picture(Frame&& f) {
    engine::recycle_frame_buffer(std::move(current_));
    current_ = std::move(f);
  }

  // The frames still queued go out (or, with `discard`, only the one on the wire) before the
  // caller sends on the stream again (black, a held picture, the next clip). A send thread
  // stuck on a slow network is not waited for beyond a moment: the sender keeps its late
  // frames from following the bye.
  void finish_sending(bool discard) {
    if (discard && send_latch_) send_latch_->discard();
    hand_off_ = Sender<HandOff>{};
    if (send_latch_) (void)send_latch_->wait_for(kSendDrainWait);
    report_udp_shortfall(ctx_, run_, udp_dropped_, frames_sent_, frame_clock_.rate());
  }

  ClipOutcome play() {
    for (;;) {
      if (auto o = poll_commands(current_)) return std::move(*o);
      RecvStatus st = RecvStatus::Timeout;
      auto f = frames_.recv_for(kCommandSlice, &st);
      if (!f) {
        if (st == RecvStatus::Closed) return pictures_ended();
        continue;
      }
      take_picture(std::move(*f));
      const auto deadline = frame_clock_.deadline(frames_sent_);
      auto on_command = [&](KvqCommand cmd, bool& wake) { return this->on_command(std::move(cmd), current_, wake); };
      if (auto o = frame_clock_.pace(deadline, on_command)) return std::move(*o);
      frame_clock_.send_due_sound(frames_sent_);
      send_frame(frame_clock_.pts(frames_sent_), deadline);
      ++frames_sent_;
      if (frames_sent_ % kProgressEvery == 0) {
        kvq_log().info("[KVQ] video frame seq={}, path='{}'", frames_sent_, run_.path);
        release_freed_memory();
      }
      if (frame_clock_.at_out_point(end_secs_, frames_sent_ - 1)) return leave(ClipOutcome::Ended{current_});
    }
  }

  ClipOutcome pictures_ended() {
    kvq_log().info("[KVQ] video ended after {} frames", frames_sent_);
    return frame_clock_.source_ended(ClipOutcome::Ended{current_});
  }

  const PlayoutContext& ctx_;
  const ClipRun& run_;
  std::vector<Frame> prepared_;
  RawPlayoutSeams seams_;
  std::optional<double> end_secs_;
  FrameClock frame_clock_;
  bool pause_on_first_frame_ = false;
  Receiver<Frame> frames_;
  Sender<HandOff> hand_off_;
  std::shared_ptr<SendLatch> send_latch_;
  Frame current_;
  uint64_t frames_sent_ = 0;
  uint64_t udp_dropped_ = 0;
};

}  // namespace

ClipOutcome kvq_play_clip(const PlayoutContext& ctx, const ClipRun& run, std::vector<engine::Nv12Frame> prepared,
                          const RawPlayoutSeams& seams) {
  return RawPlayout(ctx, run, std::move(prepared), seams).run();
}

}  // namespace vorn::outputs
