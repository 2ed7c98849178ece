#pragma once
// Decoded sound to interleaved 32-bit float stereo at 48,000 Hz.
#include <vector>

#include "core/error.h"
#include "engine/ff.h"

namespace vorn::engine {

constexpr int kOutputSampleRate = 48000;

using AudioChunk = std::vector<float>;

// The resampler of one decode thread and the input it was made for.
struct AudioFrameConverter {
  ff::SwrPtr ctx;
  int sample_rate = 0;
  int sample_format = -1;
  int channels = 0;
};

// A resampler from (rate, format, channels) to float stereo at 48 kHz. Mono is read as
// front centre, 6 channels as 5.1, 8 as 7.1, any other count with FFmpeg's default layout
// for that count. A downmix is scaled so that no output channel passes full scale for
// input within it. Null when it cannot be made.
ff::SwrPtr make_audio_resampler(int sample_rate, int sample_format, int channels);

// A converter made for the given input.
AudioFrameConverter make_audio_converter(int sample_rate, int sample_format, int channels);

// Converts one decoded frame; the resampler is made again when the frame's rate, format or
// channel count changes. Samples are held within full scale. Empty without a resampler or
// when nothing came out.
Result<AudioChunk> resample_audio_frame(AudioFrameConverter& conv, const AVFrame* frame);

}  // namespace vorn::engine
