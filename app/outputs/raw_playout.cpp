// The raw playout runs on the output thread; the decode thread, the sound re-chunker and
// the frame sender are detached threads that end by themselves once their queues close.
#include "outputs/raw_playout.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "core/runtime.h"
#include "engine/av.h"
#include "engine/frame_pool.h"
#include "outputs/kvq_log.h"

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
};

constexpr auto kFirstFrameTick = 33ms;
constexpr auto kFirstSoundWait = 300ms;
constexpr uint64_t kProgressEvery = 300;
constexpr size_t kHandOffCapacity = 2;
// How long a playout that leaves waits for its send thread to put out what it still holds.
constexpr auto kSendDrainWait = 250ms;

// Cuts decoded sound of any length into 3,200-float chunks; a remainder at the end is
// padded with silence.
void audio_chunk_thread(Receiver<Chunk> in, Sender<Chunk> out) {
  Chunk buf;
  while (auto more = in.recv()) {
    buf.insert(buf.end(), more->begin(), more->end());
    size_t off = 0;
    while (buf.size() - off >= kChunkFloats) {
      auto first = buf.begin() + static_cast<std::ptrdiff_t>(off);
      if (!out.send(Chunk(first, first + kChunkFloats))) return;
      off += kChunkFloats;
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(off));
  }
  if (!buf.empty()) {
    buf.resize(kChunkFloats, 0.0f);
    out.send(std::move(buf));
  }
}

// Set when a send thread has put out its last frame.
class SendLatch {
 public:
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
};

// The UDP half of each frame: the ring has it already. A frame left over once the stream was
// closed after `epoch` is not sent (it would follow the bye).
void video_send_thread(Receiver<HandOff> in, kvq::KvqSender sender, uint32_t epoch, std::chrono::milliseconds delay,
                       std::shared_ptr<SendLatch> latch) {
  struct Release {
    SendLatch& l;
    ~Release() { l.release(); }
  } release{*latch};
  while (auto item = in.recv()) {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    sender.send_video_udp(item->pts, item->frame, epoch, item->due);
    engine::recycle_frame_buffer(std::move(item->frame));
  }
}

std::string system_text(const std::system_error& e) { return e.code().message(); }

class RawPlayout {
 public:
  RawPlayout(const PlayoutContext& ctx, const ClipRun& run, std::vector<Frame> prepared, const RawPlayoutSeams& seams)
      : ctx_(ctx), run_(run), prepared_(std::move(prepared)), seams_(seams), end_secs_(run.end_secs) {}

  ClipOutcome run() {
    if (auto early = check_queue_before_start(ctx_.commands, run_.path)) return std::move(*early);
    rate_ = frame_rate();
    interval_ns_ = uint64_t{rate_.den} * 1'000'000'000ull / rate_.num;

    ctx_.sender.shm_mark_open();
    auto [frame_tx, frame_rx] = bounded_channel<Frame>(engine::kFrameChannelCapacity);
    auto [sound_tx, sound_rx] = bounded_channel<Chunk>(engine::kAudioChannelCapacity);
    auto [chunk_tx, chunk_rx] = bounded_channel<Chunk>(engine::kAudioChannelCapacity);
    frames_ = std::move(frame_rx);
    chunks_ = std::move(chunk_rx);
    engine::Nv12DecodeJob job{.end_secs = run_.end_secs,
                              .path = run_.path,
                              .video_sender = std::move(frame_tx),
                              .audio_sender = std::move(sound_tx),
                              .start_secs = run_.start_secs,
                              .preview = ctx_.preview,
                              .out_width = ctx_.width,
                              .out_height = ctx_.height};
    try {
      auto delay = seams_.decoder_delay;
      rt::spawn_thread("kvq-decode", [job = std::move(job), delay]() mutable {
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        engine::nv12_decode_thread(std::move(job));
        release_freed_memory();  // its codec's buffers and pictures are free now
      }).detach();
      // The thread body must be copyable: the queue ends travel in a shared cell.
      auto ends = std::make_shared<std::pair<Receiver<Chunk>, Sender<Chunk>>>(std::move(sound_rx), std::move(chunk_tx));
      rt::spawn_thread("kvq-chunks", [ends] {
        audio_chunk_thread(std::move(ends->first), std::move(ends->second));
      }).detach();
    } catch (const std::system_error& e) {
      return ClipOutcome::Error{"decode thread: " + system_text(e)};
    }

    if (auto o = wait_first_frame()) return std::move(*o);
    if (pause_on_first_frame_) return leave(ClipOutcome::Paused{current_});
    // The bridging pictures have done their work: freed before the next loop's grab starts,
    // so the two sets of pictures are never held at once.
    prepared_ = {};
    if (ctx_.on_first_picture) ctx_.on_first_picture();
    std::optional<Chunk> first_chunk;
    if (auto o = wait_first_sound(first_chunk)) return std::move(*o);
    if (auto o = start(std::move(first_chunk))) return std::move(*o);
    ClipOutcome outcome = play();
    finish_sending();
    return outcome;
  }

 private:
  engine::FrameRate frame_rate() {
    if (run_.frame_rate && run_.frame_rate->num > 0 && run_.frame_rate->den > 0) return *run_.frame_rate;
    try {
      auto r = engine::probe_frame_rate(run_.path);
      if (r.num > 0 && r.den > 0) return r;
    } catch (...) {
    }
    return engine::FrameRate{30, 1};
  }

  float volume() const {
    if (!ctx_.volumes) return 1.0f;
    return ctx_.volumes->with([&](const std::map<std::string, double>& m) {
      auto it = m.find(run_.id);
      return it == m.end() ? 1.0f : static_cast<float>(it->second);
    });
  }

  ClipOutcome leave(ClipOutcome o) {
    emit_level(ctx_.app, kAudioLevelEvent, 0.0f);
    return o;
  }

  // What a command means while the clip runs; none: it goes on (a SetEnd, or a command
  // that does not concern the video output).
  std::optional<ClipOutcome> on_command(KvqCommand cmd, const Frame& hold) {
    if (auto* p = cmd.get_if<KvqCommand::Play>()) return leave(outcome_of_play(std::move(p->request), run_.path));
    if (auto* s = cmd.get_if<KvqCommand::SetEnd>()) {
      end_secs_ = s->end_secs;
      set_end_seen_ = true;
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
    for (;;) {
      RecvStatus st = RecvStatus::Timeout;
      auto cmd = ctx_.commands.try_recv(&st);
      if (!cmd) {
        if (st == RecvStatus::Closed) return leave(ClipOutcome::Stopped{});
        return std::nullopt;
      }
      if (auto o = on_command(std::move(*cmd), hold)) return o;
    }
  }

  std::optional<ClipOutcome> wait_first_frame() {
    // Prepared pictures go out at once. Without them the first keep-alive waits a tick:
    // a raw black frame takes as long on the wire as the clip's first picture, which the
    // decoder mostly has ready before the tick, and would go out ahead of it.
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
          ctx_.sender.shm_heartbeat();
          ctx_.sender.send_encoded(pts, ctx_.idle_frame);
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

  std::optional<ClipOutcome> wait_first_sound(std::optional<Chunk>& first) {
    const auto deadline = MonoClock::now() + kFirstSoundWait;
    for (;;) {
      if (auto o = poll_commands(current_)) return o;
      auto now = MonoClock::now();
      if (now >= deadline) return std::nullopt;
      RecvStatus st = RecvStatus::Timeout;
      if (auto c = chunks_.recv_until(std::min(deadline, now + kCommandSlice), &st)) {
        first = std::move(*c);
        return std::nullopt;
      }
      if (st == RecvStatus::Closed) return std::nullopt;
    }
  }

  void scale(Chunk& c, float vol) const {
    if (vol == 1.0f) return;
    for (float& s : c) s *= vol;
  }

  void send_chunk(Chunk& c, float vol) {
    scale(c, vol);
    ctx_.sender.send_audio(ts_play_start_ + sound_sent_ns_, c);
    sound_sent_ns_ += kChunkNs;
  }

  std::optional<ClipOutcome> start(std::optional<Chunk> first) {
    play_start_ = MonoClock::now();
    ts_play_start_ = ns_since_at(play_start_);
    sound_sent_ns_ = 0;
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
    float vol = volume();
    send_frame(ts_play_start_, play_start_);
    kvq_log().info("[KVQ] clip start: path='{}' ts_play_start={}", run_.path, ts_play_start_);
    if (first) send_chunk(*first, vol);
    while (sound_sent_ns_ < kChunkNs) {
      auto c = chunks_.try_recv();
      if (!c) break;
      send_chunk(*c, vol);
    }
    frames_sent_ = 1;
    return std::nullopt;
  }

  // The ring takes every frame at its deadline, here; the UDP receivers get what their send
  // thread can put on the wire. Full (two frames behind) or closed: the frame is lost to UDP
  // alone, its pts stay on the grid.
  void send_frame(uint64_t pts, MonoClock::time_point due) {
    ctx_.sender.send_video_shm(pts, current_);
    Frame copy = engine::take_frame_buffer(current_.size());
    std::copy(current_.begin(), current_.end(), copy.begin());
    if (hand_off_.try_send(HandOff{pts, due, std::move(copy)}) != SendStatus::Ok) ++udp_dropped_;
  }

  // The picture before it goes back to the buffers the decoder takes its next ones from.
  void take_picture(Frame&& f) {
    engine::recycle_frame_buffer(std::move(current_));
    current_ = std::move(f);
  }

  // The frames still queued go out before the caller sends on the stream again (a held
  // picture, a stream close, the next clip). A send thread stuck on a slow network is not
  // waited for beyond a moment: the sender keeps its late frames from following the bye.
  void finish_sending() {
    hand_off_ = Sender<HandOff>{};
    if (send_latch_) (void)send_latch_->wait_for(kSendDrainWait);
    if (udp_dropped_ > 0)
      kvq_log().warn("[KVQ] UDP receivers missed {} of {} frames of '{}': the network could not carry them in time",
                     udp_dropped_, frames_sent_, run_.path);
  }

  uint64_t ns_since_at(MonoClock::time_point t) const {
    auto d = t - ctx_.time_base;
    if (d.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }

  // Sleeps until the frame's deadline in slices, commands first. A SetEnd ends the wait.
  std::optional<ClipOutcome> pace(MonoClock::time_point deadline) {
    for (;;) {
      auto now = MonoClock::now();
      if (now >= deadline) return std::nullopt;
      RecvStatus st = RecvStatus::Timeout;
      auto cmd = ctx_.commands.recv_until(std::min(deadline, now + kPacingSlice), &st);
      if (cmd) {
        set_end_seen_ = false;
        if (auto o = on_command(std::move(*cmd), current_)) return o;
        if (set_end_seen_) return std::nullopt;
        continue;
      }
      if (st == RecvStatus::Closed) return leave(ClipOutcome::Stopped{});
    }
  }

  void catch_up_sound(float vol, float& peak) {
    const uint64_t target = interval_ns_ * frames_sent_ + kChunkNs;
    while (sound_sent_ns_ < target) {
      RecvStatus st = RecvStatus::Timeout;
      auto c = chunks_.try_recv(&st);
      if (!c && st == RecvStatus::Timeout) c = chunks_.recv_for(kSoundWait, &st);
      if (!c) return;
      scale(*c, vol);
      for (float s : *c)
        if (s > peak) peak = s;  // NaN never compares greater
      ctx_.sender.send_audio(ts_play_start_ + sound_sent_ns_, *c);
      sound_sent_ns_ += kChunkNs;
    }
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
      const auto deadline =
          play_start_ + std::chrono::nanoseconds(interval_ns_ * static_cast<uint32_t>(frames_sent_));
      if (auto o = pace(deadline)) return std::move(*o);

      const float vol = volume();
      float peak = 0.0f;
      catch_up_sound(vol, peak);
      if (peak > 0.0f) emit_level(ctx_.app, kVideoAudioLevelEvent, peak);

      send_frame(ts_play_start_ + interval_ns_ * frames_sent_, deadline);
      ++frames_sent_;
      if (frames_sent_ % kProgressEvery == 0) {
        kvq_log().info("[KVQ] video frame seq={}, path='{}'", frames_sent_, run_.path);
        release_freed_memory();
      }
      if (end_secs_ && frames_sent_ - 1 >= out_point_frames(*end_secs_, run_.start_secs, rate_))
        return leave(ClipOutcome::Ended{current_});
    }
  }

  ClipOutcome pictures_ended() {
    kvq_log().info("[KVQ] video ended after {} frames", frames_sent_);
    emit_level(ctx_.app, kAudioLevelEvent, 0.0f);
    auto cmd = ctx_.commands.try_recv();
    if (!cmd) return ClipOutcome::Ended{current_};
    if (auto* p = cmd->get_if<KvqCommand::Play>()) return ClipOutcome::Play{std::move(p->request)};
    return ClipOutcome::Stopped{};
  }

  const PlayoutContext& ctx_;
  const ClipRun& run_;
  std::vector<Frame> prepared_;
  RawPlayoutSeams seams_;
  std::optional<double> end_secs_;
  bool set_end_seen_ = false;
  bool pause_on_first_frame_ = false;
  engine::FrameRate rate_;
  uint64_t interval_ns_ = kChunkNs;
  Receiver<Frame> frames_;
  Receiver<Chunk> chunks_;
  Sender<HandOff> hand_off_;
  std::shared_ptr<SendLatch> send_latch_;
  Frame current_;
  MonoClock::time_point play_start_;
  uint64_t ts_play_start_ = 0;
  uint64_t sound_sent_ns_ = 0;
  uint64_t frames_sent_ = 0;
  uint64_t udp_dropped_ = 0;
};

}  // namespace

uint64_t out_point_frames(double end_secs, double start_secs, engine::FrameRate rate) {
  const double frames = std::round((end_secs - start_secs) * rate.num / rate.den);
  if (!(frames > 0.0)) return 0;  // negative, zero or NaN
  if (frames >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(frames);
}

void kvq_audio_chunk_task(Receiver<engine::AudioChunk> in, Sender<engine::AudioChunk> out) {
  audio_chunk_thread(std::move(in), std::move(out));
}

ClipOutcome kvq_play_clip(const PlayoutContext& ctx, const ClipRun& run, std::vector<engine::Nv12Frame> prepared,
                          const RawPlayoutSeams& seams) {
  return RawPlayout(ctx, run, std::move(prepared), seams).run();
}

}  // namespace vorn::outputs
