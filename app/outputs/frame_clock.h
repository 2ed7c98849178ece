#pragma once
// The frame clock of the raw and encoded playouts and the sound that rides on it: frame n
// is due n frame intervals after the clock starts and carries the pts of that instant; the
// sound goes out in whole chunks on its own count, kept one chunk ahead of the frames sent.
// Every wait takes commands first, in slices, so a Stop never waits for a frame. (The spacing
// of one frame's packets on the wire is kvq/pacing.h's.)
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "engine/av.h"
#include "outputs/kvq_output.h"

namespace vorn::outputs {

// Waits of the pacing loops: the longest step of the wait for a frame's deadline, the wait
// for sound that is due, and how long a wait on a media queue may keep a command waiting.
inline constexpr std::chrono::milliseconds kPacingSlice{20};
inline constexpr std::chrono::milliseconds kSoundWait{5};
inline constexpr std::chrono::milliseconds kCommandSlice{5};

// Body of the thread that cuts decoded sound of any length into 3,200-float chunks; a
// remainder at the end is padded with silence.
void kvq_audio_chunk_task(Receiver<engine::AudioChunk> in, Sender<engine::AudioChunk> out);

class FrameClock {
 public:
  using Chunk = engine::AudioChunk;

  FrameClock(const PlayoutContext& ctx, const ClipRun& run) : ctx_(ctx), run_(run) {}

  // The run's frame rate when it has a valid one, else the file's, else 30/1.
  void resolve_rate();
  engine::FrameRate rate() const { return rate_; }

  // The end the decoder sends its sound to; start_chunker then starts the thread that cuts
  // it into chunks (std::system_error when it cannot start).
  Sender<Chunk> open_sound();
  void start_chunker();

  // The level back to 0, then `o`.
  ClipOutcome leave(ClipOutcome o) const;

  // Takes every waiting command through `on_command` (ClipOutcome-or-none of a command and
  // a wake flag); a closed queue stops.
  template <class OnCommand>
  std::optional<ClipOutcome> poll_commands(OnCommand&& on_command) {
    bool wake = false;
    for (;;) {
      RecvStatus st = RecvStatus::Timeout;
      auto cmd = ctx_.commands.try_recv(&st);
      if (!cmd) {
        if (st == RecvStatus::Closed) return leave(ClipOutcome::Stopped{});
        return std::nullopt;
      }
      if (auto o = on_command(std::move(*cmd), wake)) return o;
    }
  }

  // Waits up to `limit` for the first chunk of sound, commands first; none has come by then
  // (or the sound has ended): the clip starts without.
  template <class Poll>
  std::optional<ClipOutcome> wait_first_sound(MonoClock::duration limit, std::optional<Chunk>& first, Poll&& poll) {
    const auto deadline = MonoClock::now() + limit;
    for (;;) {
      if (auto o = poll()) return o;
      const auto now = MonoClock::now();
      if (now >= deadline) return std::nullopt;
      RecvStatus st = RecvStatus::Timeout;
      if (auto c = chunks_.recv_until(std::min(deadline, now + kCommandSlice), &st)) {
        first = std::move(*c);
        return std::nullopt;
      }
      if (st == RecvStatus::Closed) return std::nullopt;
    }
  }

  // Frame 0 is due now.
  void start_clock();
  MonoClock::time_point deadline(uint64_t n) const {
    return clock_start_ + std::chrono::nanoseconds(interval_ns_ * n);
  }
  uint64_t pts(uint64_t n) const { return pts_base_ + interval_ns_ * n; }

  // Sleeps until `deadline` in slices, commands first; a command whose handling sets the
  // wake flag ends the wait at once.
  template <class OnCommand>
  std::optional<ClipOutcome> pace(MonoClock::time_point deadline, OnCommand&& on_command) {
    for (;;) {
      const auto now = MonoClock::now();
      if (now >= deadline) return std::nullopt;
      RecvStatus st = RecvStatus::Timeout;
      auto cmd = ctx_.commands.recv_until(std::min(deadline, now + kPacingSlice), &st);
      if (cmd) {
        bool wake = false;
        if (auto o = on_command(std::move(*cmd), wake)) return o;
        if (wake) return std::nullopt;
        continue;
      }
      if (st == RecvStatus::Closed) return leave(ClipOutcome::Stopped{});
    }
  }

  // One chunk at the volume, on the sound's own count.
  void send_sound(Chunk& c, float vol);
  // The sound that has arrived until it is one chunk ahead of frame `n`'s deadline, each
  // wait for a chunk at most kSoundWait; its level goes to the console.
  void send_due_sound(uint64_t n);
  uint64_t sound_sent_ns() const { return sound_sent_ns_; }
  Receiver<Chunk>& chunks() { return chunks_; }

  // Whether frame `n` (0 the first) is the last before the out point. A looping run is
  // ended by its decode, which counts each pass from its own start.
  bool at_out_point(const std::optional<double>& end_secs, uint64_t n) const {
    return end_secs && n + 1 >= out_point_frames(*end_secs, run_.start_secs, rate_) &&
           !(run_.loop_again && run_.loop_again());
  }

  // The pictures ran out: a Play already waiting takes over, any other command stops, and
  // none ends the clip with `ended`.
  ClipOutcome source_ended(ClipOutcome::Ended ended) const;

 private:
  const PlayoutContext& ctx_;
  const ClipRun& run_;
  engine::FrameRate rate_;
  uint64_t interval_ns_ = kChunkNs;
  Receiver<Chunk> chunks_;
  std::shared_ptr<std::pair<Receiver<Chunk>, Sender<Chunk>>> chunker_ends_;
  MonoClock::time_point clock_start_;
  uint64_t pts_base_ = 0;
  uint64_t sound_sent_ns_ = 0;
};

}  // namespace vorn::outputs
