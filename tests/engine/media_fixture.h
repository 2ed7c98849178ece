#pragma once
// Test media made with ffmpeg at test time (cached for one run of the test binary) and a
// runner for the vorn-mediacheck tool.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/lavfi_media.h"

namespace engine_test {

// A fresh folder for this run of the test binary, removed when it ends.
const std::string& scratch_dir();

// Media made once per run by `ffmpeg ARGS <path>`; throws when ffmpeg fails.
using vorn::testing::lavfi_media;

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
  nlohmann::json json() const;  // the last line of standard output, parsed
};

// Runs a program to its end with its output captured; extra_env entries are "K=V" (and
// "K" alone unsets K).
RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});

// Runs the vorn-mediacheck tool.
RunResult mediacheck(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {});

std::vector<uint8_t> read_bytes(const std::string& path);
std::vector<float> read_floats(const std::string& path);
void write_bytes(const std::string& path, const std::vector<uint8_t>& data);

// One channel of interleaved stereo.
std::vector<float> channel(const std::vector<float>& stereo, int which);

// Amplitude of the frequency in the samples (Goertzel), on the same scale as a sine's peak
// amplitude / 2.
double tone_level(const std::vector<float>& samples, double freq, double rate = 48000.0);

int zero_crossings(const std::vector<float>& samples);

}  // namespace engine_test
