#pragma once
// What ffprobe says about one media file, reduced to the few measurements the library keeps.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/runtime.h"

namespace vorn::prep {

// The parts of ffprobe's JSON report that are read; every other key is skipped.
struct FfprobeDisposition {
  uint8_t attached_pic = 0;  // 1 for an embedded picture (cover art)
};

struct FfprobeStream {
  std::optional<std::string> codec_type;
  std::optional<std::string> codec_name;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<std::string> r_frame_rate;  // "num/den"
  std::optional<uint32_t> channels;
  std::optional<FfprobeDisposition> disposition;
};

struct FfprobeFormat {
  std::optional<std::string> duration;
};

struct FfprobeOutput {
  std::vector<FfprobeStream> streams;
  std::optional<FfprobeFormat> format;
};

struct MediaProbe {
  std::optional<double> duration_secs;
  std::optional<std::string> video_codec;  // of the first real video stream
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<uint32_t> fps_num;  // fps_num and fps_den are present together or not at all
  std::optional<uint32_t> fps_den;
  std::optional<uint32_t> audio_channels;  // of the first audio stream
  bool audio_only = true;                  // no real video stream (cover art does not count)

  bool operator==(const MediaProbe&) const = default;
};

// Reads one report; the error is the reader's message (a duplicate key among the keys read,
// a wrong type, a disposition without attached_pic, trailing data, not JSON at all).
Result<FfprobeOutput> read_ffprobe_output(std::string_view json);

MediaProbe media_probe_from(const FfprobeOutput& report);

// "30000/1001" -> {30000, 1001}; nothing unless both parts are integers of at least 1.
std::optional<std::pair<uint32_t, uint32_t>> parse_frame_rate(std::string_view text);

// A decimal float as ffprobe writes it (also "inf", "nan"); nothing when it does not parse.
std::optional<double> parse_duration(std::string_view text);

// Runs ffprobe on `path`. Errors: "ffprobe not found (install ffmpeg): {}",
// "ffprobe failed for {}", "ffprobe JSON: {}". Cancelling the awaiting task kills ffprobe.
rt::Task<Result<MediaProbe>> probe_media_metadata(std::string path);

}  // namespace vorn::prep
