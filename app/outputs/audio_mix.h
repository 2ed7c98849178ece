#pragma once
// The sound of the kvq audio output: one played clip plus any number of mixed clips, each
// at its volume, summed and passed through a limiter into one chunk per tick. The mixer
// knows nothing of clocks or senders; the output loop decides when a tick runs, sends the
// chunk and reports the level.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bounded_queue.h"
#include "engine/audio_cache.h"
#include "outputs/handles.h"
#include "outputs/kvq_output.h"

namespace vorn::outputs {

// Interleaved sample index of a time: t x 48,000 saturated to u64 (negative and NaN give 0),
// then x 2 (saturating).
uint64_t sample_index(double secs);
// The same, clamped to a buffer of `len` samples.
uint64_t sample_index(double secs, size_t len);

// One pass of the limiter over `samples`, the gain carried in and out.
void apply_limiter(std::span<float> samples, float& gain);

// Starts a streaming decode of `path` from interleaved sample `start` into `chunks` on a
// thread of its own. The program's one runs stream_clip_audio on a detached thread.
using StreamStarter = std::function<void(const std::string& path, engine::SharedAudioCache cache,
                                         Sender<engine::AudioChunk> chunks, uint64_t start,
                                         std::optional<double> duration_secs)>;
StreamStarter default_stream_starter();

inline constexpr size_t kPlayedStreamCapacity = 8;
inline constexpr size_t kMixStreamCapacity = 4;

class AudioMixer {
 public:
  struct TickResult {
    std::vector<float> chunk;                  // 3,200 samples after the limiter
    std::optional<std::string> played_ended;  // the id of a played clip that ended now
  };

  AudioMixer(engine::SharedAudioCache cache, std::shared_ptr<ClipVolumes> volumes,
             std::shared_ptr<LoopOverrides> overrides, StreamStarter start_stream = default_stream_starter());

  void play(const PlayRequest& r);
  void mix(const MixRequest& r);
  void stop_mix(const std::string& id);
  void set_end(std::optional<double> end_secs);
  void clear();  // Pause and Stop

  // Takes what the played clip's stream has delivered (and switches it to the cache when
  // its decode is complete). Runs at the start of every tick, quiet ones too.
  void poll_played_stream();
  // Builds the chunk of one tick.
  TickResult tick();

  // Whether the quiet rule may apply: no played clip audio and no mixes.
  bool has_audio() const;
  uint64_t idle_ticks() const { return idle_ticks_; }
  float gain() const { return gain_; }
  size_t mix_count() const { return cached_mixes_.size() + streamed_mixes_.size(); }
  bool has_played() const { return played_.has_value(); }

 private:
  struct Stream {
    std::optional<Receiver<engine::AudioChunk>> chunks;  // none once the decode finished
    std::vector<float> received;
    // Takes every waiting chunk; a closed channel is dropped.
    void drain();
  };
  struct Played {
    std::string id;
    bool loop = false;
    double in_secs = 0.0;
    std::string path;
    std::optional<double> end_secs;
    double start_secs = 0.0;
    engine::SharedAudio buffer;  // cached form when set
    uint64_t position = 0;
    uint64_t end = 0;
    Stream stream;  // streamed form
  };
  struct CachedMix {
    engine::SharedAudio buffer;
    uint64_t position = 0, end = 0, in_position = 0;
    bool loop = false;
  };
  struct StreamedMix {
    bool has_end = false;
    uint64_t end = 0, stream_start = 0, position = 0, in_position = 0;
    bool loop = false;
    std::string path;
    Stream stream;
    RestartBackoff backoff;  // for streams that deliver nothing
    uint64_t wait_ticks = 0;
    bool delivered = false;
  };

  Stream open_stream(const std::string& path, uint64_t start, std::optional<double> duration, size_t capacity);
  float volume_of(const std::string& id) const;
  bool looping(const std::string& id, bool flag) const;

  engine::SharedAudioCache cache_;
  std::shared_ptr<ClipVolumes> volumes_;
  std::shared_ptr<LoopOverrides> overrides_;
  StreamStarter start_stream_;
  float gain_ = 1.0f;
  uint64_t idle_ticks_ = 150;
  std::optional<Played> played_;
  std::map<std::string, CachedMix> cached_mixes_;
  std::map<std::string, StreamedMix> streamed_mixes_;
};

}  // namespace vorn::outputs
