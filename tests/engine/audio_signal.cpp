/*
 * Measures audio so that tests can judge a decoder by level, frequency and distortion. side()
 * first cuts one channel and a range out of interleaved audio, and the measuring functions take
 * that single channel with its sample rate. read_f32_wav() supplies reference samples without
 * going through a decoder.
 */
#include "audio_signal.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace audio_test {

std::vector<float> side(const std::vector<float>& interleaved, int channels, int which, size_t from, size_t to) {
  std::vector<float> out;
  const size_t c = static_cast<size_t>(channels);
  const size_t frames = interleaved.size() / c;
  for (size_t f = from; f < std::min(to, frames); ++f) out.push_back(interleaved[f * c + static_cast<size_t>(which)]);
  return out;
}

double crossing_frequency(const std::vector<float>& x, double rate) {
  double first = -1, last = -1;
  int count = 0;
  for (size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      // Linear interpolation: samples -1 and 3 cross zero a quarter of the way, at i - 1 + 0.25.
      double t = (static_cast<double>(i) - 1 + x[i - 1] / (x[i - 1] - x[i])) / rate;
      if (first < 0) first = t;
      last = t;
      ++count;
    }
  }
  // N crossings enclose N - 1 periods; fewer than two enclose none and give 0.
  return count < 2 ? 0.0 : (count - 1) / (last - first);
}

double tone_amplitude(const std::vector<float>& x, double freq, double rate) {
  const size_t n = x.size();
  if (n < 2) return 0.0;
  double re = 0, im = 0, wsum = 0;
  const double w = 2.0 * M_PI * freq / rate;
  for (size_t i = 0; i < n; ++i) {
    double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1));
    re += x[i] * hann * std::cos(w * static_cast<double>(i));
    im += x[i] * hann * std::sin(w * static_cast<double>(i));
    wsum += hann;
  }
  // Correlating a sine with its own frequency yields half its amplitude, hence the 2, and dividing
  // by the window's sum undoes the Hann weighting.
  return 2.0 * std::sqrt(re * re + im * im) / wsum;
}

double thd_n_db(const std::vector<float>& x, double freq, double rate) {
  // Normal equations of x ~ a sin + b cos + c.
  const double w = 2.0 * M_PI * freq / rate;
  double m[3][4] = {};
  for (size_t i = 0; i < x.size(); ++i) {
    double basis[3] = {std::sin(w * static_cast<double>(i)), std::cos(w * static_cast<double>(i)), 1.0};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m[r][c] += basis[r] * basis[c];
      m[r][3] += basis[r] * x[i];
    }
  }
  // Gauss-Jordan elimination clears each column outside the diagonal, so an unknown is then its
  // right-hand side over its diagonal entry.
  for (int p = 0; p < 3; ++p) {
    for (int r = 0; r < 3; ++r) {
      if (r == p) continue;
      double f = m[r][p] / m[p][p];
      for (int c = 0; c < 4; ++c) m[r][c] -= f * m[p][c];
    }
  }
  const double a = m[0][3] / m[0][0], b = m[1][3] / m[1][1], dc = m[2][3] / m[2][2];
  double residual = 0, signal = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    double fit = a * std::sin(w * static_cast<double>(i)) + b * std::cos(w * static_cast<double>(i));
    // The offset enters neither sum, so a constant shift does not count as distortion.
    double e = x[i] - fit - dc;
    residual += e * e;
    signal += fit * fit;
  }
  // Both sums are powers, hence 10 and not 20: a ratio of 1e-6 is -60 dB.
  return 10.0 * std::log10(residual / signal);
}

double db(double ratio) { return 20.0 * std::log10(ratio); }

WavData read_f32_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) {
    throw std::runtime_error("not a WAV file: " + path);
  }
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
  };
  WavData wav;
  // The walk returns at the data chunk, so channels and rate are filled in only if "fmt " comes
  // before it.
  for (size_t at = 12; at + 8 <= s.size();) {
    const std::string id = s.substr(at, 4);
    const size_t size = u32(at + 4);
    const size_t body = at + 8;
    if (id == "fmt ") {
      uint16_t ch;
      std::memcpy(&ch, s.data() + body + 2, 2);
      wav.channels = ch;
      wav.rate = static_cast<int>(u32(body + 4));
    } else if (id == "data") {
      // A declared size that runs past the end of the file is cut to the bytes present.
      const size_t n = std::min(size, s.size() - body) / sizeof(float);
      wav.samples.resize(n);
      std::memcpy(wav.samples.data(), s.data() + body, n * sizeof(float));
      return wav;
    }
    // Chunks start on even offsets: a 5-byte body is followed by one pad byte.
    at = body + size + (size & 1);
  }
  throw std::runtime_error("no data chunk in " + path);
}

}  // namespace audio_test
