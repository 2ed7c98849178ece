/*
 * Keeps the time of one run: the frame rate becomes an interval in nanoseconds, from which each
 * frame's deadline and pts are computed afresh, so delays do not add up. Decoded sound enters at
 * the sender open_sound() returns, is cut by a detached thread and waits in `chunks_` until
 * send_due_sound() takes it. Sound and picture share `pts_base_`, but sound advances by its own
 * count. The calls must run in the order resolve_rate(), open_sound(), start_chunker(),
 * start_clock().
 */
#include "outputs/frame_clock.h"

#include <memory>
#include <utility>

#include "core/runtime.h"

namespace vorn::outputs {

void kvq_audio_chunk_task(Receiver<engine::AudioChunk> in, Sender<engine::AudioChunk> out) {
  using Chunk = engine::AudioChunk;
  Chunk buf;
  while (auto more = in.recv()) {
    buf.insert(buf.end(), more->begin(), more->end());
    size_t off = 0;
    while (buf.size() - off >= kChunkFloats) {
      auto first = buf.begin() + static_cast<std::ptrdiff_t>(off);
      // A failed send means the playout has dropped its end, so the thread stops and the rest is
      // discarded.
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

void FrameClock::resolve_rate() {
  rate_ = [&] {
    if (run_.frame_rate && run_.frame_rate->num > 0 && run_.frame_rate->den > 0) return *run_.frame_rate;
    try {
      auto r = engine::probe_frame_rate(run_.path);
      if (r.num > 0 && r.den > 0) return r;
    } catch (...) {
    }
    return engine::FrameRate{30, 1};
  }();
  // Rounded down: 30000/1001 gives 33,366,666 ns. The checks above keep the divisor above zero.
  interval_ns_ = uint64_t{rate_.den} * 1'000'000'000ull / rate_.num;
}

Sender<FrameClock::Chunk> FrameClock::open_sound() {
  auto [sound_tx, sound_rx] = bounded_channel<Chunk>(engine::kAudioChannelCapacity);
  auto [chunk_tx, chunk_rx] = bounded_channel<Chunk>(engine::kAudioChannelCapacity);
  chunks_ = std::move(chunk_rx);
  // The thread body must be copyable: the queue ends travel in a shared cell.
  chunker_ends_ =
      std::make_shared<std::pair<Receiver<Chunk>, Sender<Chunk>>>(std::move(sound_rx), std::move(chunk_tx));
  return std::move(sound_tx);
}

void FrameClock::start_chunker() {
  rt::spawn_thread("kvq-chunks", [ends = std::move(chunker_ends_)] {
    kvq_audio_chunk_task(std::move(ends->first), std::move(ends->second));
  }).detach();
}

ClipOutcome FrameClock::leave(ClipOutcome o) const {
  emit_level(ctx_.app, kAudioLevelEvent, 0.0f);
  return o;
}

void FrameClock::start_clock() {
  clock_start_ = MonoClock::now();
  const auto since = clock_start_ - ctx_.time_base;
  // A start before the time base is clamped to 0, as a negative value would wrap to a huge pts.
  pts_base_ = since.count() < 0
                  ? 0
                  : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  sound_sent_ns_ = 0;
}

void FrameClock::send_sound(Chunk& c, float vol) {
  apply_volume(c, vol);
  ctx_.sender.send_audio(pts_base_ + sound_sent_ns_, c);
  sound_sent_ns_ += kChunkNs;
}

void FrameClock::send_due_sound(uint64_t n) {
  const float vol = clip_volume(ctx_.volumes, run_.id);
  float level = 0.0f;
  // At 25/1 with one chunk out (33.3 ms), frame 1 has a target of 40 + 33.3 = 73.3 ms, so two
  // chunks go out.
  const uint64_t target = interval_ns_ * n + kChunkNs;
  while (sound_sent_ns_ < target) {
    RecvStatus st = RecvStatus::Timeout;
    auto c = chunks_.try_recv(&st);
    if (!c && st == RecvStatus::Timeout) c = chunks_.recv_for(kSoundWait, &st);
    // What is missing now stays due: the count has not moved, so the next frame's call tries to
    // catch up.
    if (!c) break;
    apply_volume(*c, vol);
    level = std::max(level, chunk_level(*c));
    ctx_.sender.send_audio(pts_base_ + sound_sent_ns_, *c);
    sound_sent_ns_ += kChunkNs;
  }
  if (level > 0.0f) emit_level(ctx_.app, kVideoAudioLevelEvent, level);
}

ClipOutcome FrameClock::source_ended(ClipOutcome::Ended ended) const {
  emit_level(ctx_.app, kAudioLevelEvent, 0.0f);
  auto cmd = ctx_.commands.try_recv();
  if (!cmd) return ended;
  if (auto* p = cmd->get_if<KvqCommand::Play>()) return ClipOutcome::Play{std::move(p->request)};
  return ClipOutcome::Stopped{};
}

}  // namespace vorn::outputs
