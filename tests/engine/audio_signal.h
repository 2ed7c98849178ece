#pragma once
// Signal measurements shared by the audio tests, and the samples of a float WAV file read
// straight from its data chunk (what a decoder should give back unchanged).
#include <string>
#include <vector>

namespace audio_test {

// Frames [from, to) of one channel of interleaved audio.
std::vector<float> side(const std::vector<float>& interleaved, int channels, int which, size_t from = 0,
                        size_t to = SIZE_MAX);

// Frequency from the first and last rising zero crossings (interpolated between samples).
double crossing_frequency(const std::vector<float>& x, double rate);

// Peak amplitude of the tone at `freq`, measured through a Hann window.
double tone_amplitude(const std::vector<float>& x, double freq, double rate);

// Noise and distortion beside a sine at `freq` (least-squares fit with DC), in dB below it.
double thd_n_db(const std::vector<float>& x, double freq, double rate);

double db(double ratio);

// The interleaved samples and channel count of a pcm_f32le WAV file.
struct WavData {
  int channels = 0;
  int rate = 0;
  std::vector<float> samples;
};
WavData read_f32_wav(const std::string& path);

}  // namespace audio_test
