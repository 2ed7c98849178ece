#pragma once
// Whole audio files to interleaved 32-bit float stereo at 48 kHz, in-process with libav and
// our sinc resampler, or through an ffmpeg child when libav cannot read the file.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "engine/audio_convert.h"
#include "engine/audio_resample.h"
#include "engine/media_input.h"

namespace vorn::engine {

// How the in-process decoder is named in messages.
inline constexpr std::string_view kToolkitName = "libav";

// Writes "[AudioCache] " + text as one line on standard error, in a single write so lines
// of concurrent threads never mix.
void audio_cache_message(std::string_view text);

// Decodes the first audio stream of a file block by block, each block split into left and
// right (a mono source gives the same samples to both, channels past the second are
// dropped). Error texts: "open {}: {}", "probe {}: {}", "no audio track in {}",
// "decoder for {}: {}".
class AudioFileReader {
 public:
  static Result<AudioFileReader> open(const std::string& path);

  AudioFileReader(AudioFileReader&&) = default;
  AudioFileReader& operator=(AudioFileReader&&) = default;

  // The stream's rate (44,100 when it gives none).
  int source_rate() const { return source_rate_; }

  // Floats of 48 kHz stereo the container says the file holds (0 when it does not say),
  // capped so bad metadata cannot reserve much.
  size_t expected_floats() const;

  // Decodes the next packet of the stream and appends what came out. False once the input
  // has ended (what the decoder held back has then been appended too).
  bool read_more(std::vector<float>& left, std::vector<float>& right);

 private:
  AudioFileReader() = default;
  void take_frames(std::vector<float>& left, std::vector<float>& right);

  MediaInput input_;
  StreamDecoder decoder_;
  ff::PacketPtr packet_;
  ff::FramePtr frame_;
  int source_rate_ = 0;
  int kept_ = 0;
  bool ended_ = false;
};

// Converts one chunk of at most SincResampler::kChunkFrames frames per side (passed
// through unchanged without a resampler; padded with silence to a full chunk with one) and
// appends it to `out`, interleaved. Error: "resample: {}".
Status append_stereo_chunk(const float* left, const float* right, size_t frames,
                           std::optional<SincResampler>& resampler, std::vector<float>& out);

// The in-process decode, converted to 48 kHz stereo one chunk of 4096 source frames at a
// time as the frames arrive; the final chunk may be shorter, and it carries what the
// resampler still held (on its own when the input ended on a whole chunk). A file resampled through this
// gives the same samples however its chunks are consumed.
class AudioChunkDecoder {
 public:
  // The reader's errors, and "resampler init: {}".
  static Result<AudioChunkDecoder> open(const std::string& path);

  AudioChunkDecoder(AudioChunkDecoder&&) = default;
  AudioChunkDecoder& operator=(AudioChunkDecoder&&) = default;

  struct Step {
    bool done = false;  // nothing more: no chunk was appended
    bool last = false;  // the final chunk was appended (with the resampler's tail)
  };

  // Decodes until a chunk is complete (or the input ends), converts it and appends it to
  // `out`.
  Result<Step> next(std::vector<float>& out);

  const AudioFileReader& reader() const { return reader_; }

 private:
  explicit AudioChunkDecoder(AudioFileReader r) : reader_(std::move(r)) {}
  Status flush_resampler(std::vector<float>& out);
  AudioFileReader reader_;
  std::optional<SincResampler> resampler_;
  std::vector<float> left_, right_;
  size_t consumed_ = 0;
  uint64_t frames_in_ = 0;
  bool input_ended_ = false;
  bool flushed_ = false;
};

// The whole file as interleaved float stereo at 48 kHz. Blocking. When libav fails,
// "[AudioCache] libav failed for {path} ({error}), trying ffmpeg" goes to standard error and
// ffmpeg decodes it; its errors: "ffmpeg spawn: {}", "ffmpeg produced no output for {}".
Result<AudioChunk> decode_audio_file(const std::string& path);

// The in-process half of decode_audio_file alone (no message, no fallback).
Result<AudioChunk> decode_audio_in_process(const std::string& path);

// Little-endian 32-bit floats from raw bytes; 1 to 3 trailing bytes are dropped.
void append_f32le(std::string_view bytes, std::vector<float>& out);

// The ffmpeg command line that writes `path` as raw float stereo at 48 kHz to standard
// output, optionally seeking to `seek_secs` first and stopping after `limit_secs` (both
// written with three decimals).
std::vector<std::string> ffmpeg_f32_command(const std::string& path, std::optional<double> seek_secs,
                                            std::optional<double> limit_secs);

}  // namespace vorn::engine
