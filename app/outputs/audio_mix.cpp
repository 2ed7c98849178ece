// The mixer of the kvq audio output.
#include "outputs/audio_mix.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/panic.h"
#include "core/runtime.h"

namespace vorn::outputs {

namespace {

// Also stands for "no end" where a limit is computed in tick.
constexpr uint64_t kMaxIndex = std::numeric_limits<uint64_t>::max();

uint64_t saturating_mul2(uint64_t v) { return v > kMaxIndex / 2 ? kMaxIndex : v * 2; }

// Streamed mixes whose decode delivers nothing wait before the next start, counted in ticks.
uint64_t ticks_of(std::chrono::milliseconds wait) {
  // Rounded up, so any wait above zero lasts at least one tick. The wait must not be negative, as
  // the cast would make it huge.
  const auto ms = static_cast<uint64_t>(wait.count());
  return (ms * 1'000'000 + kChunkNs - 1) / kChunkNs;
}

}  // namespace

// Doubling after the conversion to whole frames keeps an index even, on the first sample of a
// frame; scaling the seconds straight to samples could land between the two channels. Half a
// second gives 24,000 frames, index 48,000.
uint64_t sample_index(double secs) {
  return saturating_mul2(saturate_u64(secs * static_cast<double>(engine::kOutputSampleRate)));
}

uint64_t sample_index(double secs, size_t len) { return std::min<uint64_t>(sample_index(secs), len); }

// A sample that exceeds full scale after the gain is cut to 1 or -1 and lowers the gain for those
// after it; the others raise it by 0.04 percent, up to 1. From gain 1, a sample of 2.0 comes out
// as 1.0 and leaves 0.5, and a following 1.0 comes out as 0.5. Climbing back from 0.5 takes about
// 1,730 quiet samples, so the caller must carry the gain into the next chunk.
void apply_limiter(std::span<float> samples, float& gain) {
  for (float& s : samples) {
    const float y = gain * s;
    s = y;
    if (std::fabs(y) > 1.0f) {
      gain = 1.0f / std::fabs(y);
      s = std::signbit(y) ? -1.0f : 1.0f;
    } else {
      gain = std::min(gain * 1.0004f, 1.0f);  // a NaN sample lands here and stays NaN
    }
  }
}

StreamStarter default_stream_starter() {
  return [](const std::string& path, engine::SharedAudioCache cache, Sender<engine::AudioChunk> chunks,
            uint64_t start, std::optional<double> duration) {
    // The shared_ptr lets the closure be copied without copying the sender.
    auto body = [path, cache = std::move(cache), chunks = std::make_shared<Sender<engine::AudioChunk>>(std::move(chunks)),
                 start, duration]() mutable {
      engine::stream_clip_audio(path, cache, std::move(*chunks), start, duration);
    };
    try {
      rt::spawn_thread("kvq-audio-stream", std::move(body)).detach();
    } catch (const std::exception& e) {
      panic(std::string("failed to start the audio stream thread: ") + e.what());
    }
  };
}

AudioMixer::AudioMixer(engine::SharedAudioCache cache, std::shared_ptr<ClipVolumes> volumes,
                       std::shared_ptr<LoopOverrides> overrides, StreamStarter start_stream)
    : cache_(std::move(cache)),
      volumes_(std::move(volumes)),
      overrides_(std::move(overrides)),
      start_stream_(std::move(start_stream)) {}

// Never waits: it stops as soon as nothing is queued. An empty `chunks` afterwards is how the
// other methods know that `received` is all there will be.
void AudioMixer::Stream::drain() {
  if (!chunks) return;
  for (;;) {
    RecvStatus status;
    auto c = chunks->try_recv(&status);
    if (c) {
      // The first chunk (often the whole decode) is taken over, not copied.
      if (received.empty()) received = std::move(*c);
      else received.insert(received.end(), c->begin(), c->end());
      continue;
    }
    if (status == RecvStatus::Closed) chunks.reset();
    return;
  }
}

// The decode gets the sending end and the Stream keeps the receiving one. `capacity` bounds the
// chunks queued between two drains.
AudioMixer::Stream AudioMixer::open_stream(const std::string& path, uint64_t start, std::optional<double> duration,
                                           size_t capacity) {
  auto [tx, rx] = bounded_channel<engine::AudioChunk>(capacity);
  start_stream_(path, cache_, std::move(tx), start, duration);
  Stream s;
  s.chunks.emplace(std::move(rx));
  return s;
}

float AudioMixer::volume_of(const std::string& id) const { return clip_volume(volumes_, id); }

bool AudioMixer::looping(const std::string& id, bool flag) const { return loops(overrides_, id, flag); }

// Replaces the played clip and leaves the mixes alone. In the cached form `position` counts from
// the start of the file, in the streamed form from the start of the stream, so the two must not be
// mixed up.
void AudioMixer::play(const PlayRequest& r) {
  played_.reset();
  idle_ticks_ = 0;
  Played p;
  p.id = r.id;
  p.loop = r.loop_enabled;
  p.in_secs = r.in_secs;
  p.path = r.path;
  p.end_secs = r.end_secs;
  p.start_secs = r.start_secs;
  if (auto buf = cache_ ? engine::cached_audio(*cache_, r.path) : nullptr) {
    p.buffer = buf;
    p.position = sample_index(r.start_secs, buf->size());
    p.end = r.end_secs ? sample_index(*r.end_secs, buf->size()) : buf->size();
  } else {
    std::optional<double> duration;
    if (r.end_secs) duration = *r.end_secs - r.start_secs;
    const uint64_t start = saturate_u64(r.start_secs * static_cast<double>(engine::kSamplesPerSecond));
    p.stream = open_stream(r.path, start, duration, kPlayedStreamCapacity);
  }
  played_ = std::move(p);
}

void AudioMixer::mix(const MixRequest& r) {
  idle_ticks_ = 0;
  // Erased from both maps, so an id is in at most one of them and a repeated request starts
  // afresh.
  cached_mixes_.erase(r.id);
  streamed_mixes_.erase(r.id);
  if (auto buf = cache_ ? engine::cached_audio(*cache_, r.path) : nullptr) {
    CachedMix m;
    m.buffer = buf;
    m.position = sample_index(r.start_secs, buf->size());
    m.end = r.end_secs ? sample_index(*r.end_secs, buf->size()) : buf->size();
    m.in_position = sample_index(r.in_secs, buf->size());
    m.loop = r.loop_enabled;
    cached_mixes_.emplace(r.id, std::move(m));
    return;
  }
  StreamedMix m;
  m.has_end = r.end_secs.has_value();
  // Kept as an index into the whole file even though the stream begins at stream_start; tick
  // subtracts the two. The decode itself is given no duration.
  m.end = r.end_secs ? sample_index(*r.end_secs) : 0;
  m.stream_start = sample_index(r.start_secs);
  m.in_position = sample_index(r.in_secs);
  m.loop = r.loop_enabled;
  m.path = r.path;
  m.stream = open_stream(r.path, m.stream_start, std::nullopt, kMixStreamCapacity);
  streamed_mixes_.emplace(r.id, std::move(m));
}

void AudioMixer::stop_mix(const std::string& id) {
  cached_mixes_.erase(id);
  streamed_mixes_.erase(id);
}

// Affects only the played clip. A streamed one needs just end_secs, which tick reads each time and
// poll_played_stream uses when it switches to the buffer. An end at or before the current position
// finishes the clip in the next tick.
void AudioMixer::set_end(std::optional<double> end_secs) {
  if (!played_) return;
  if (played_->buffer) {
    const size_t len = played_->buffer->size();
    played_->end = end_secs ? sample_index(*end_secs, len) : len;
  }
  played_->end_secs = end_secs;
}

// The limiter gain and the idle count stay as they are.
void AudioMixer::clear() {
  played_.reset();
  cached_mixes_.clear();
  streamed_mixes_.clear();
}

bool AudioMixer::has_audio() const {
  if (!cached_mixes_.empty() || !streamed_mixes_.empty()) return true;
  if (!played_) return false;
  // A played clip whose decode closed without a sample does not count as audio.
  return played_->buffer || played_->stream.chunks || !played_->stream.received.empty();
}

// The only place where the played clip's stream is drained; tick merely reads what has arrived, so
// this has to run before it. The switch to the cache is tried once, on the call that sees the
// channel close. If the cache lacks the clip, playing goes on from the received samples.
void AudioMixer::poll_played_stream() {
  if (!played_ || played_->buffer) return;
  Played& p = *played_;
  const bool was_open = p.stream.chunks.has_value();
  p.stream.drain();
  if (!was_open || p.stream.chunks) return;
  auto buf = cache_ ? engine::cached_audio(*cache_, p.path) : nullptr;
  if (!buf) return;
  const size_t len = buf->size();
  // Turns the stream position into a file position: started at 2 s (192,000) with 96,000 samples
  // played, it goes on at 288,000.
  p.position = std::min<uint64_t>(len, sample_index(p.start_secs) + p.position);
  p.end = p.end_secs ? sample_index(*p.end_secs, len) : len;
  p.buffer = std::move(buf);
  p.stream.received.clear();
  // clear alone would keep the memory, which may hold the whole decoded clip.
  p.stream.received.shrink_to_fit();
}

// Adds up the played clip, the cached mixes and the streamed mixes, then limits the sum. The chunk
// starts as silence, so a source that runs short leaves zeros behind it. The end of the played
// clip is only noted on the way and dealt with last, after its final samples are in the chunk.
AudioMixer::TickResult AudioMixer::tick() {
  TickResult out;
  out.chunk.assign(kChunkFloats, 0.0f);
  bool ended = false;

  if (played_) {
    Played& p = *played_;
    std::span<const float> part;
    if (p.buffer) {
      if (p.position < p.end) {
        const uint64_t stop = std::min<uint64_t>(p.position + kChunkFloats, p.end);
        part = std::span<const float>(p.buffer->data() + p.position, stop - p.position);
        // Set in the same tick as the last samples: at position 6,400 with end 8,000, 1,600
        // samples play and the clip ends.
        ended = p.position + kChunkFloats >= p.end;
        p.position = stop;
      } else {
        ended = true;
      }
    } else if (p.stream.received.empty()) {
      ++idle_ticks_;
      // A decode that finished without one sample has nothing left to play.
      ended = !p.stream.chunks.has_value();
    } else {
      // Relative to the start of the stream, as `position` is in this form.
      const uint64_t limit =
          p.end_secs ? saturate_u64((*p.end_secs - p.start_secs) * static_cast<double>(engine::kSamplesPerSecond))
                     : kMaxIndex;
      const uint64_t received = p.stream.received.size();
      if (p.position >= limit) {
        ended = true;
      } else if (p.position >= received) {
        // The decode is behind or has run out. While the channel is open this is a silent tick,
        // not the end.
        ++idle_ticks_;
        ended = !p.stream.chunks.has_value();
      } else {
        const uint64_t stop = std::min({p.position + kChunkFloats, limit, received});
        part = std::span<const float>(p.stream.received.data() + p.position, stop - p.position);
        p.position = stop;
        ended = p.position >= limit;
      }
    }
    if (!part.empty()) {
      // Looked up every tick, so a volume change is heard from the next chunk.
      const float vol = volume_of(p.id);
      for (size_t k = 0; k < part.size(); ++k) out.chunk[k] = part[k] * vol;
    }
  } else {
    ++idle_ticks_;
  }

  for (auto it = cached_mixes_.begin(); it != cached_mixes_.end();) {
    CachedMix& m = it->second;
    // A mix that reached its end in the last tick is removed or sent back to its in point here, at
    // the start of the next.
    if (m.position >= m.end) {
      if (!looping(it->first, m.loop)) {
        it = cached_mixes_.erase(it);
        continue;
      }
      m.position = m.in_position;
    }
    const float vol = volume_of(it->first);
    const uint64_t stop = std::min<uint64_t>(m.position + kChunkFloats, m.end);
    const float* src = m.buffer->data();
    for (uint64_t i = m.position; i < stop; ++i) out.chunk[i - m.position] += vol * src[i];
    // If the in point lies at or past the end, `stop` is below `position`; nothing is added and
    // the position must not move backwards.
    m.position = std::max(m.position, stop);
    ++it;
  }

  for (auto it = streamed_mixes_.begin(); it != streamed_mixes_.end();) {
    StreamedMix& m = it->second;
    if (m.wait_ticks > 0) {  // backing off after an empty stream
      if (--m.wait_ticks == 0) m.stream = open_stream(m.path, m.stream_start, std::nullopt, kMixStreamCapacity);
      ++it;
      continue;
    }
    m.stream.drain();
    if (!m.stream.received.empty()) m.delivered = true;
    // An end at or before the stream's start gives 0, which finishes the pass at once.
    const uint64_t limit = m.has_end ? (m.end > m.stream_start ? m.end - m.stream_start : 0) : kMaxIndex;
    const uint64_t received = m.stream.received.size();
    if (m.position < limit && m.position < received) {
      const float vol = volume_of(it->first);
      const uint64_t stop = std::min({m.position + kChunkFloats, limit, received});
      const float* src = m.stream.received.data();
      for (uint64_t i = m.position; i < stop; ++i) out.chunk[i - m.position] += vol * src[i];
      m.position = stop;
    }
    // Finished at the limit, or when all received samples are used and no more can come. Running
    // dry with the channel open only waits.
    if (m.position >= limit || (m.position >= m.stream.received.size() && !m.stream.chunks)) {
      if (!looping(it->first, m.loop)) {
        it = streamed_mixes_.erase(it);
        continue;
      }
      // Read before `delivered` is cleared for the next pass.
      const bool empty_run = !m.delivered;
      m.delivered = false;
      m.stream = Stream{};
      m.position = 0;
      // The first pass may have begun elsewhere; every later one begins at the in point.
      m.stream_start = m.in_position;
      if (cache_) {
        if (auto buf = engine::cached_audio(*cache_, m.path)) {
          // The decode completed the cache: go on from the in point without decoding again.
          CachedMix c;
          c.buffer = buf;
          c.in_position = std::min<uint64_t>(m.in_position, buf->size());
          c.position = c.in_position;
          c.end = m.has_end ? std::min<uint64_t>(m.end, buf->size()) : buf->size();
          c.loop = m.loop;
          // Copied before the erase, which destroys the key. The cached mixes were already summed
          // in this tick, so the moved mix is first heard from the buffer in the next one.
          std::string id = it->first;
          it = streamed_mixes_.erase(it);
          cached_mixes_.insert_or_assign(std::move(id), std::move(c));
          continue;
        }
      }
      // Without the wait, a file that yields nothing would start a new decode on every tick.
      if (empty_run) {
        m.wait_ticks = ticks_of(m.backoff.next());
      } else {
        m.backoff.reset();
        m.stream = open_stream(m.path, m.stream_start, std::nullopt, kMixStreamCapacity);
      }
    }
    ++it;
  }

  apply_limiter(out.chunk, gain_);

  if (ended && played_) {
    Played& p = *played_;
    if (looping(p.id, p.loop)) {
      if (p.buffer) p.position = sample_index(p.in_secs, p.buffer->size());
      else p.position = 0;
    } else {
      // Moved out before the reset destroys `p`.
      out.played_ended = std::move(p.id);
      played_.reset();
      idle_ticks_ = 0;
    }
  }
  return out;
}

}  // namespace vorn::outputs
