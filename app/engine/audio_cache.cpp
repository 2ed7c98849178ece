#include "engine/audio_cache.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/runtime.h"
#include "core/tools.h"
#include "engine/audio_decode.h"
#include "engine/audio_pipe.h"

namespace vorn::engine {
namespace {

constexpr size_t kChunkBytes = kSeekedChunkFloats * sizeof(float);

// Sends what `full` gained past `before` from interleaved index `from` on; a chunk that
// lies wholly before it is not sent. False when the receiver is gone.
bool send_new_part(const AudioChunk& full, size_t before, uint64_t from, Sender<AudioChunk>& tx, uint64_t& sent) {
  const uint64_t skip = from > before ? from - before : 0;
  const size_t gained = full.size() - before;
  if (skip >= gained) return true;
  AudioChunk part(full.begin() + static_cast<ptrdiff_t>(before + skip), full.end());
  const size_t n = part.size();
  if (!tx.send(std::move(part))) return false;
  sent += n;
  return true;
}

// The libav stream from the beginning: converts 4096 source frames at a time, keeps all of
// it for the cache and sends what lies at or after `start`. `sent` counts the floats sent.
Status stream_in_process(const std::string& path, AudioCache& cache, Sender<AudioChunk>& tx, uint64_t start,
                         const StreamFaults& faults, uint64_t& sent) {
  const FileStamp stamp = file_stamp(path);
  auto decoder = AudioChunkDecoder::open(path);
  if (!decoder) return std::move(decoder).error();
  AudioChunk full;
  full.reserve(decoder->reader().expected_floats() + 2 * 2 * SincResampler::kChunkFrames);
  uint64_t chunks_sent = 0;
  for (;;) {
    const size_t before = full.size();
    auto step = decoder->next(full);
    if (step && step->done) break;
    const bool last = step && step->last;
    const uint64_t sent_before = sent;
    const bool delivered = step && send_new_part(full, before, start, tx, sent);
    // The final, shorter chunk's failures do not stop what was decoded from being cached.
    if (last) break;
    if (!delivered) return Error("stream cancelled");
    if (sent > sent_before) ++chunks_sent;
    if (faults.toolkit_fail_after_chunks && chunks_sent >= *faults.toolkit_fail_after_chunks) {
      return Error(fmt::format("injected failure after {} chunks", chunks_sent));
    }
  }
  if (full.empty()) return Error(fmt::format("no audio decoded from {}", path));
  insert_decoded_audio(cache, path, std::make_shared<const AudioChunk>(std::move(full)), stamp);
  return {};
}

// ffmpeg from the beginning after libav failed: everything goes to the cache, and the
// receiver gets the samples from `from` on (what libav already sent is not sent again).
void stream_ffmpeg_fallback(const std::string& path, AudioCache& cache, Sender<AudioChunk>& tx, uint64_t from) {
  const FileStamp stamp = file_stamp(path);
  auto pipe = FloatPipe::start(ffmpeg_f32_command(path, std::nullopt, std::nullopt));
  if (!pipe) {
    audio_cache_message(fmt::format("ffmpeg spawn failed: {}", system_text(pipe.error())));
    return;
  }
  auto receiver_gone = [&tx] { return tx.is_closed(); };
  AudioChunk full;
  uint64_t sent = 0;
  for (;;) {
    auto chunk = pipe->read(kChunkBytes, receiver_gone);
    const size_t before = full.size();
    append_f32le(chunk.bytes, full);
    // The queue is looked at on every chunk, sent or not: a gone receiver ends it at once.
    if (chunk.abandoned || tx.is_closed() || !send_new_part(full, before, from, tx, sent)) {
      pipe->kill();
      return;
    }
    if (chunk.ended) break;
  }
  pipe->close_and_wait();
  // Nothing decoded is not stored: the next play tries the file again.
  insert_decoded_audio(cache, path, std::make_shared<const AudioChunk>(std::move(full)), stamp);
}

// ffmpeg seeking to the start; nothing of it is kept.
void stream_seeked(const std::string& path, Sender<AudioChunk>& tx, uint64_t start, std::optional<double> duration) {
  const double offset = static_cast<double>(start) / static_cast<double>(kSamplesPerSecond);
  std::optional<double> limit;
  if (duration) limit = *duration + 0.5;
  auto pipe = FloatPipe::start(ffmpeg_f32_command(path, offset, limit));
  if (!pipe) {
    audio_cache_message(fmt::format("seeked ffmpeg spawn failed: {}", system_text(pipe.error())));
    return;
  }
  auto receiver_gone = [&tx] { return tx.is_closed(); };
  for (;;) {
    auto chunk = pipe->read(kChunkBytes, receiver_gone);
    if (chunk.abandoned) {
      pipe->kill();
      return;
    }
    AudioChunk floats;
    append_f32le(chunk.bytes, floats);
    if (!floats.empty() && !tx.send(std::move(floats))) {
      pipe->kill();
      return;
    }
    if (chunk.ended) break;
  }
  pipe->close_and_wait();
}

void start_background_decode(const std::string& path, const SharedAudioCache& cache) {
  {
    std::lock_guard lock(cache->pending_mu);
    if (!cache->pending.insert(path).second) return;
  }
  cache->background_decodes.fetch_add(1);
  rt::spawn_thread("audio-decode", [path, cache] { audio_background_decode_thread(path, cache); }).detach();
}

}  // namespace

FileStamp file_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileStamp{};
  return FileStamp{static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

SharedAudio cached_audio(AudioCache& cache, const std::string& path) {
  const FileStamp now = file_stamp(path);
  std::lock_guard lock(cache.cache_mu);
  auto it = cache.cache.find(path);
  if (it == cache.cache.end()) return nullptr;
  if (!(it->second.stamp == now)) {
    cache.bytes -= it->second.buffer->size() * sizeof(float);
    cache.cache.erase(it);
    return nullptr;
  }
  it->second.last_used = ++cache.use_clock;
  return it->second.buffer;
}

namespace {

// Drops least recently used entries until the cache fits its budget; a buffer held
// outside the cache is playing and stays, and so does `keep`.
void make_room(AudioCache& cache, const std::string& keep) {
  while (cache.bytes > cache.budget_bytes) {
    auto victim = cache.cache.end();
    for (auto it = cache.cache.begin(); it != cache.cache.end(); ++it) {
      if (it->first == keep || it->second.buffer.use_count() > 1) continue;
      if (victim == cache.cache.end() || it->second.last_used < victim->second.last_used) victim = it;
    }
    if (victim == cache.cache.end()) return;
    cache.bytes -= victim->second.buffer->size() * sizeof(float);
    cache.cache.erase(victim);
  }
}

}  // namespace

void insert_decoded_audio(AudioCache& cache, const std::string& path, SharedAudio buffer) {
  insert_decoded_audio(cache, path, std::move(buffer), file_stamp(path));
}

void insert_decoded_audio(AudioCache& cache, const std::string& path, SharedAudio buffer, FileStamp stamp) {
  if (!buffer || buffer->empty()) return;
  std::lock_guard lock(cache.cache_mu);
  auto& entry = cache.cache[path];
  if (entry.buffer) cache.bytes -= entry.buffer->size() * sizeof(float);
  cache.bytes += buffer->size() * sizeof(float);
  entry = AudioCache::Entry{std::move(buffer), stamp, ++cache.use_clock};
  make_room(cache, path);
}

bool audio_decode_pending(AudioCache& cache, const std::string& path) {
  std::lock_guard lock(cache.pending_mu);
  return cache.pending.count(path) > 0;
}

SharedAudio request_audio_decode(AudioCache& cache, const std::string& path) {
  if (auto hit = cached_audio(cache, path)) return hit;
  cache.full_decodes.fetch_add(1);
  const FileStamp stamp = file_stamp(path);
  auto decoded = decode_audio_file(path);
  if (!decoded) {
    audio_cache_message(fmt::format("decode failed for {}: {}", path, decoded.error().plain()));
    return nullptr;
  }
  auto buffer = std::make_shared<const AudioChunk>(std::move(*decoded));
  insert_decoded_audio(cache, path, buffer, stamp);
  return buffer;
}

void audio_background_decode_thread(std::string path, SharedAudioCache cache) {
  cache->full_decodes.fetch_add(1);
  const FileStamp stamp = file_stamp(path);
  auto decoded = decode_audio_file(path);
  // The outcome is stored before the path leaves `pending`, so a path is never neither
  // pending nor cached while its decode is finishing.
  if (decoded) {
    insert_decoded_audio(*cache, path, std::make_shared<const AudioChunk>(std::move(*decoded)), stamp);
  } else {
    audio_cache_message(fmt::format("background decode failed for {}: {}", path, decoded.error().plain()));
  }
  std::lock_guard lock(cache->pending_mu);
  cache->pending.erase(path);
}

void stream_clip_audio(std::string path, SharedAudioCache cache, Sender<AudioChunk> chunks, uint64_t start,
                       std::optional<double> duration_secs, StreamFaults faults) {
  if (start > kSeekedStreamAfterSamples) {
    stream_seeked(path, chunks, start, duration_secs);
    start_background_decode(path, cache);
    return;
  }
  // An odd start would hand the receiver a right sample first and swap the sides.
  const uint64_t from = start & ~uint64_t{1};
  uint64_t sent = 0;
  auto streamed = stream_in_process(path, *cache, chunks, from, faults, sent);
  if (streamed) return;
  audio_cache_message(
      fmt::format("{} failed for {} ({}), streaming ffmpeg", kToolkitName, path, streamed.error().plain()));
  stream_ffmpeg_fallback(path, *cache, chunks, from + sent);
}

}  // namespace vorn::engine
