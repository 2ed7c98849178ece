#pragma once
// The row of peaks the console draws a clip's waveform from, and its cache file
// "{proxy folder}/{id}.peaks.bin" (little-endian 32-bit floats, no header).
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runtime.h"

namespace vorn::prep {

inline constexpr size_t kWaveformPeaks = 2000;
inline constexpr int kWaveformSampleRate = 4000;

// Decodes the first audio stream to mono floats at 4 kHz with ffmpeg and folds them into
// kWaveformPeaks values scaled so the loudest is 1. Errors: "ffmpeg spawn: {}", a pipe error,
// "ffmpeg produced no audio samples for {} (...)".
rt::Task<Result<std::vector<float>>> extract_waveform_peaks(std::string input);

// The fold itself, over raw little-endian f32 samples (1-3 trailing bytes ignored). Samples that
// are not finite are skipped: one +inf would otherwise flatten the whole row.
std::vector<float> fold_waveform_peaks(std::string_view f32le);

// The largest value, from 0 and ignoring NaN.
float peak_max(std::span<const float> values);

std::string peaks_cache_path(std::string_view folder, std::string_view media_id);

// Writes the cache file in place, creating its folder; returns the system error on failure.
Status write_peaks_cache(std::string_view folder, std::string_view media_id, std::span<const float> peaks);

// The cache file's peaks (1-3 trailing bytes ignored); none when it cannot be read.
std::optional<std::vector<float>> read_peaks_cache(std::string_view folder, std::string_view media_id);

}  // namespace vorn::prep
