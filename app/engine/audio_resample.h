#pragma once
// A windowed-sinc sample-rate converter to 48 kHz stereo that takes its input in fixed
// chunks. The filter is 256 taps of a Blackman-Harris-squared windowed sinc, tabulated at
// 256 points per input sample and interpolated linearly between table points; the cut-off
// sits at 0.95 of the lower of the two Nyquist frequencies.
//
// Output frame j is the input at position j * rate / 48000 - 128: the filter's half length
// of delay stays in the output at the start, and the last 128 input frames of each chunk
// come out only with the next one, so `finish` flushes them at the end of the input. After
// c chunks exactly ceil(c * 4096 * 48000 / rate) frames have come out, whatever the chunk
// boundaries, so a file resampled in one go and the same file resampled while it streams
// are identical.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/error.h"

namespace vorn::engine {

class SincResampler {
 public:
  static constexpr size_t kChunkFrames = 4096;
  static constexpr int kSincLength = 256;
  static constexpr int kOversampling = 256;
  static constexpr double kCutoff = 0.95;

  // A converter from `source_rate` Hz. Rates the filter cannot serve (0, negative, or so
  // far from 48 kHz that one chunk would become hundreds of megabytes) are refused.
  static Result<SincResampler> create(int source_rate);

  // Converts exactly kChunkFrames frames of each side and appends the result to `out`,
  // interleaved left/right.
  Status process(const float* left, const float* right, size_t frames, std::vector<float>& out);

  // At the end of an input of `input_frames` frames: appends what the filter still holds
  // of it (silence follows the input), so that every input frame has come out.
  Status finish(uint64_t input_frames, std::vector<float>& out);

  int source_rate() const { return rate_; }

  // Frames that the first `chunks` chunks produce together.
  static uint64_t output_frames_after(uint64_t chunks, int source_rate);

 private:
  struct Table;
  SincResampler() = default;

  std::shared_ptr<const Table> table_;
  int rate_ = 0;
  uint64_t chunks_done_ = 0;
  uint64_t next_out_ = 0;  // index of the next output frame
  // The last kSincLength input frames of the previous chunk, then the current chunk.
  std::vector<float> hist_left_;
  std::vector<float> hist_right_;
};

}  // namespace vorn::engine
