// The sinc resampler on synthetic input: output lengths per chunk, refused rates, and what
// it keeps and removes of a tone.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio_signal.h"
#include "engine/audio_resample.h"

using vorn::engine::SincResampler;
using namespace audio_test;

namespace {

constexpr size_t kChunk = SincResampler::kChunkFrames;

std::vector<float> sine(double freq, double rate, size_t frames, double amplitude = 0.5) {
  std::vector<float> x(frames);
  for (size_t i = 0; i < frames; ++i) x[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * freq * i / rate));
  return x;
}

// Resamples `left` (and its negation on the right) chunk by chunk.
std::vector<float> resample(int rate, const std::vector<float>& left, std::vector<size_t>* chunk_outputs = nullptr) {
  auto rs = SincResampler::create(rate);
  EXPECT_TRUE(rs.ok()) << rs.error().plain();
  std::vector<float> right(left.size());
  for (size_t i = 0; i < left.size(); ++i) right[i] = -left[i];
  std::vector<float> out;
  for (size_t at = 0; at + kChunk <= left.size(); at += kChunk) {
    size_t before = out.size();
    EXPECT_TRUE(rs->process(left.data() + at, right.data() + at, kChunk, out).ok());
    if (chunk_outputs) chunk_outputs->push_back((out.size() - before) / 2);
  }
  return out;
}

TEST(SincResampler, OutputLengthsFollowTheRatio) {
  struct Case {
    int rate;
    std::vector<size_t> per_chunk;  // frames out of each of the first chunks
  };
  const Case cases[] = {
      // ceil(c * 4096 * 48000 / rate) - the frames before
      {44100, {4459, 4458, 4458, 4458, 4459}},
      {32000, {6144, 6144, 6144, 6144, 6144}},
      {96000, {2048, 2048, 2048, 2048, 2048}},
      {22050, {8917, 8916, 8917, 8916, 8917}},
      {48000, {4096, 4096, 4096, 4096, 4096}},
  };
  for (const auto& c : cases) {
    std::vector<size_t> got;
    auto out = resample(c.rate, std::vector<float>(5 * kChunk, 0.0f), &got);
    EXPECT_EQ(got, c.per_chunk) << c.rate;
    EXPECT_EQ(out.size() / 2, SincResampler::output_frames_after(5, c.rate)) << c.rate;
    // Over many chunks the count never drifts from the exact ratio.
    EXPECT_EQ(SincResampler::output_frames_after(1000, c.rate),
              static_cast<uint64_t>(std::ceil(1000.0 * kChunk * 48000 / c.rate)))
        << c.rate;
  }
}

TEST(SincResampler, RefusesRatesItCannotServe) {
  for (int rate : {0, -44100, 1, 999, 2000000}) {
    auto rs = SincResampler::create(rate);
    ASSERT_FALSE(rs.ok()) << rate;
    EXPECT_NE(rs.error().plain().find(std::to_string(rate) + " Hz"), std::string::npos) << rs.error().plain();
  }
  auto rs = SincResampler::create(44100);
  ASSERT_TRUE(rs.ok());
  std::vector<float> l(100), r(100), out;
  EXPECT_FALSE(rs->process(l.data(), r.data(), 100, out).ok());
}

TEST(SincResampler, KeepsThePassbandAndRemovesWhatCannotBeCarried) {
  struct Case {
    int rate;
    double freq;
    bool passes;  // within 0.1 dB, else at least 80 dB down
  };
  const Case cases[] = {
      {44100, 1000, true}, {44100, 18000, true}, {32000, 14000, true},
      {96000, 20000, true}, {96000, 30000, false}, {96000, 40000, false},
  };
  for (const auto& c : cases) {
    auto in = sine(c.freq, c.rate, 12 * kChunk);
    auto out = resample(c.rate, in);
    // Skip the filter's lead-in and keep clear of the end.
    auto l = side(out, 2, 0, 2000, out.size() / 2 - 2000);
    auto r = side(out, 2, 1, 2000, out.size() / 2 - 2000);
    double level = tone_amplitude(l, c.freq > 24000 ? 48000 - c.freq : c.freq, 48000);
    if (c.passes) {
      EXPECT_NEAR(db(level / 0.5), 0.0, 0.1) << c.rate << " " << c.freq;
      EXPECT_NEAR(crossing_frequency(l, 48000), c.freq, 0.5) << c.rate << " " << c.freq;
      EXPECT_NEAR(tone_amplitude(r, c.freq, 48000), level, 1e-6);
    } else {
      EXPECT_LT(db(level / 0.5), -80.0) << c.rate << " " << c.freq;
    }
  }
}

TEST(SincResampler, DelaysByHalfTheFilter) {
  // An impulse at input frame 1000 comes out centred at output (1000 + 128) * ratio.
  std::vector<float> in(2 * kChunk, 0.0f);
  in[1000] = 1.0f;
  auto out = resample(32000, in);
  auto l = side(out, 2, 0);
  size_t peak = 0;
  for (size_t i = 0; i < l.size(); ++i) {
    if (l[i] > l[peak]) peak = i;
  }
  EXPECT_EQ(peak, static_cast<size_t>((1000 + 128) * 1.5));
}

}  // namespace
