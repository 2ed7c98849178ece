#include "engine/audio_resample.h"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "engine/audio_convert.h"

namespace vorn::engine {
namespace {

constexpr int kTaps = SincResampler::kSincLength;
constexpr int kPhases = SincResampler::kOversampling;
constexpr int kHalf = kTaps / 2;
constexpr int64_t kOutRate = kOutputSampleRate;

// Below this a padded last chunk alone would become hundreds of megabytes of output; above
// the other bound the 256 taps no longer make a usable anti-alias filter.
constexpr int kMinSourceRate = 1000;
constexpr int kMaxSourceRate = 1536000;

using v4 = float __attribute__((vector_size(16)));

inline v4 load4(const float* p) {
  v4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline float sum4(v4 v) { return (v[0] + v[1]) + (v[2] + v[3]); }

double blackman_harris(double x) {
  constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
  return a0 - a1 * std::cos(2.0 * M_PI * x) + a2 * std::cos(4.0 * M_PI * x) - a3 * std::cos(6.0 * M_PI * x);
}

double sinc(double x) { return x == 0.0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x); }

}  // namespace

// The filter tabulated per phase: for phase p (a 1/256 step of the fractional position)
// and tap m, base holds the kernel there and diff the step to the next phase, so one
// multiply-add gives the linearly interpolated kernel.
struct SincResampler::Table {
  std::vector<float> base;
  std::vector<float> diff;
};

Result<SincResampler> SincResampler::create(int source_rate) {
  if (source_rate < kMinSourceRate || source_rate > kMaxSourceRate) {
    return Error(fmt::format("source rate {} Hz is outside {}..{} Hz", source_rate, kMinSourceRate, kMaxSourceRate));
  }
  const double ratio = static_cast<double>(kOutRate) / source_rate;
  const double cutoff = ratio >= 1.0 ? kCutoff : kCutoff * ratio;

  // The kernel over u in [0, kTaps] input samples, centred at kHalf.
  const size_t points = static_cast<size_t>(kTaps) * kPhases + 1;
  std::vector<double> kernel(points);
  double total = 0.0;
  for (size_t q = 0; q < points; ++q) {
    double u = static_cast<double>(q) / kPhases;
    double w = blackman_harris(u / kTaps);
    kernel[q] = cutoff * sinc(cutoff * (u - kHalf)) * w * w;
    if (q + 1 < points) total += kernel[q];
  }
  // Unity gain at DC, averaged over the phases.
  const double norm = static_cast<double>(kPhases) / total;

  auto table = std::make_shared<Table>();
  table->base.resize(static_cast<size_t>(kPhases) * kTaps);
  table->diff.resize(table->base.size());
  for (int p = 0; p < kPhases; ++p) {
    for (int m = 0; m < kTaps; ++m) {
      size_t q = static_cast<size_t>(kTaps - 1 - m) * kPhases + static_cast<size_t>(p);
      double here = kernel[q] * norm;
      double next = kernel[q + 1] * norm;
      size_t at = static_cast<size_t>(p) * kTaps + static_cast<size_t>(m);
      table->base[at] = static_cast<float>(here);
      table->diff[at] = static_cast<float>(next - here);
    }
  }

  SincResampler r;
  r.table_ = std::move(table);
  r.rate_ = source_rate;
  r.hist_left_.assign(kTaps + kChunkFrames, 0.0f);
  r.hist_right_.assign(kTaps + kChunkFrames, 0.0f);
  return r;
}

uint64_t SincResampler::output_frames_after(uint64_t chunks, int source_rate) {
  if (source_rate <= 0) return 0;
  const uint64_t in = chunks * kChunkFrames * static_cast<uint64_t>(kOutRate);
  const uint64_t rate = static_cast<uint64_t>(source_rate);
  return (in + rate - 1) / rate;
}

Status SincResampler::finish(uint64_t input_frames, std::vector<float>& out) {
  // Output frame j shows input position j * rate / 48000 - kHalf: the last input frame is
  // out once j reaches (input_frames + kHalf) * 48000 / rate.
  const uint64_t rate = static_cast<uint64_t>(rate_);
  const uint64_t needed = ((input_frames + kHalf) * static_cast<uint64_t>(kOutRate) + rate - 1) / rate;
  if (needed <= next_out_) return {};
  const uint64_t keep = needed - next_out_;
  const std::vector<float> silence(kChunkFrames, 0.0f);
  const size_t first = out.size();
  if (auto done = process(silence.data(), silence.data(), kChunkFrames, out); !done) return done;
  out.resize(std::min(out.size(), first + 2 * keep));
  return {};
}

Status SincResampler::process(const float* left, const float* right, size_t frames, std::vector<float>& out) {
  if (frames != kChunkFrames) {
    return Error(fmt::format("expected a chunk of {} frames, got {}", kChunkFrames, frames));
  }
  // Keep the tail of the previous chunk in front of the new one.
  std::memmove(hist_left_.data(), hist_left_.data() + kChunkFrames, kTaps * sizeof(float));
  std::memmove(hist_right_.data(), hist_right_.data() + kChunkFrames, kTaps * sizeof(float));
  std::memcpy(hist_left_.data() + kTaps, left, kChunkFrames * sizeof(float));
  std::memcpy(hist_right_.data() + kTaps, right, kChunkFrames * sizeof(float));

  const uint64_t end = output_frames_after(chunks_done_ + 1, rate_);
  const int64_t chunk_start = static_cast<int64_t>(chunks_done_ * kChunkFrames);
  const int64_t rate = rate_;
  const size_t first = out.size();
  out.resize(first + 2 * (end - next_out_));
  float* dst = out.data() + first;
  const float* base = table_->base.data();
  const float* diff = table_->diff.data();

  for (uint64_t j = next_out_; j < end; ++j) {
    // Position j * rate / 48000 - kHalf in input frames, kept exact in integers.
    const int64_t num = static_cast<int64_t>(j) * rate;
    const int64_t whole = num / kOutRate;
    const double frac = static_cast<double>(num % kOutRate) / static_cast<double>(kOutRate);
    const double phase_pos = frac * kPhases;
    const int phase = static_cast<int>(phase_pos);
    const float w = static_cast<float>(phase_pos - phase);
    const float* kb = base + static_cast<size_t>(phase) * kTaps;
    const float* kd = diff + static_cast<size_t>(phase) * kTaps;
    const size_t first_tap = static_cast<size_t>(whole - chunk_start + 1);
    const float* l = hist_left_.data() + first_tap;
    const float* r = hist_right_.data() + first_tap;

    const v4 wv = {w, w, w, w};
    v4 al0 = {}, al1 = {}, ar0 = {}, ar1 = {};
    for (int m = 0; m < kTaps; m += 8) {
      v4 k0 = load4(kb + m) + wv * load4(kd + m);
      v4 k1 = load4(kb + m + 4) + wv * load4(kd + m + 4);
      al0 += k0 * load4(l + m);
      al1 += k1 * load4(l + m + 4);
      ar0 += k0 * load4(r + m);
      ar1 += k1 * load4(r + m + 4);
    }
    *dst++ = sum4(al0 + al1);
    *dst++ = sum4(ar0 + ar1);
  }
  next_out_ = end;
  ++chunks_done_;
  return {};
}

}  // namespace vorn::engine
