#pragma once
// The decoded-audio cache of a kvq output: audio clips it has decoded, whole, as
// interleaved float stereo at 48 kHz, within a byte budget (the least recently used clip
// that nobody plays goes first). An entry holds only while its file is unchanged on disk,
// so a clip decoded while it was still being written is decoded again, whole, next time.
// Clips not yet cached are decoded on request or streamed in chunks while they decode.
//
// Messages go to standard error as "[AudioCache] ..." lines.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/bounded_queue.h"
#include "engine/audio_convert.h"

namespace vorn::engine {

// One decoded clip. Players hold a reference while they play; a replaced entry lives on
// until the last of them lets go.
using SharedAudio = std::shared_ptr<const std::vector<float>>;

// Interleaved sample positions: seconds x 48,000 x 2.
constexpr uint64_t kSamplesPerSecond = uint64_t{kOutputSampleRate} * 2;

// A stream that starts later than this many samples into the clip seeks with ffmpeg.
constexpr uint64_t kSeekedStreamAfterSamples = kSamplesPerSecond;

// ffmpeg's output is sent in chunks of this many floats (100 ms).
constexpr size_t kSeekedChunkFloats = 9600;

// What a cache may hold by default: about 23 minutes of decoded sound.
constexpr size_t kAudioCacheBudgetBytes = size_t{256} << 20;

// What a file looked like on disk when its decode began; an entry whose file no longer
// looks so is stale.
struct FileStamp {
  int64_t size = -1;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file now; size -1 when it cannot be read.
FileStamp file_stamp(const std::string& path);

struct AudioCache {
  struct Entry {
    SharedAudio buffer;
    FileStamp stamp;
    uint64_t last_used = 0;
  };

  explicit AudioCache(size_t budget = kAudioCacheBudgetBytes) : budget_bytes(budget) {}

  // Each mutex is held for one lookup, insert or removal; never across a decode or a send.
  std::mutex cache_mu;
  std::map<std::string, Entry> cache;  // guarded by cache_mu
  size_t bytes = 0;                    // guarded by cache_mu: the buffers' sizes together
  uint64_t use_clock = 0;              // guarded by cache_mu
  const size_t budget_bytes;
  std::mutex pending_mu;
  std::set<std::string> pending;  // guarded by pending_mu: paths whose background decode runs

  // Counts for diagnostics: whole-file decodes run for this cache, and background decodes
  // started.
  std::atomic<uint64_t> full_decodes{0};
  std::atomic<uint64_t> background_decodes{0};
};

using SharedAudioCache = std::shared_ptr<AudioCache>;

// The buffer cached for the path, or null (also when the file changed since its decode,
// which drops the entry).
SharedAudio cached_audio(AudioCache& cache, const std::string& path);

// Stores the buffer under the path, replacing any earlier one, then makes room: least
// recently used first, never a buffer somebody still holds nor the one just stored. An
// empty buffer is not stored. `stamp` is the file as its decode found it (by default, now).
void insert_decoded_audio(AudioCache& cache, const std::string& path, SharedAudio buffer);
void insert_decoded_audio(AudioCache& cache, const std::string& path, SharedAudio buffer, FileStamp stamp);

// Whether a background decode of the path is running.
bool audio_decode_pending(AudioCache& cache, const std::string& path);

// The cached buffer, or the file decoded now on the caller's thread and stored; null when
// it cannot be decoded ("[AudioCache] decode failed for {}: {}"). Blocking.
SharedAudio request_audio_decode(AudioCache& cache, const std::string& path);

// Test knobs of stream_clip_audio.
struct StreamFaults {
  // The in-process stream fails, as a decoder error would, once it has sent this many chunks.
  std::optional<uint64_t> toolkit_fail_after_chunks;
};

// Body of the thread that streams one clip into `chunks`: the clip's sound from interleaved
// sample `start` on, as contiguous chunks of interleaved stereo at 48 kHz, waiting for room.
// Up to one second in, libav decodes from the beginning (ffmpeg takes over from where it
// stopped when it fails) and the whole decode is cached; past that an ffmpeg child seeks
// there (for `duration_secs` plus half a second, when given) while a background thread
// decodes the whole file for the cache. The stream ends when the receiver is gone; when the
// thread returns, its sender is dropped and the receiver sees the channel close.
void stream_clip_audio(std::string path, SharedAudioCache cache, Sender<AudioChunk> chunks, uint64_t start,
                       std::optional<double> duration_secs, StreamFaults faults = {});

// Body of the thread that decodes a whole file for the cache after a seeked stream. The
// path leaves `pending` once the outcome is stored.
void audio_background_decode_thread(std::string path, SharedAudioCache cache);

}  // namespace vorn::engine
