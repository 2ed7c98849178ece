#pragma once
// What the stream information panel shows: how the kvq video stream is set up and which
// encoder really produces it, the overhead of its error correction, and where the NDI
// runtime and the external tools were found. Built afresh for every call; nothing cached.
#include <cstdint>
#include <optional>
#include <string>

#include "model/command.h"
#include "core/json_write.h"

namespace vorn::playback {

struct StreamInfo {
  std::string video_codec;                    // as the running settings hold it
  std::optional<std::string> detected_encoder;  // none while the stream goes raw
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t gop_size = 0;
  std::uint8_t fec_n = 0;
  std::uint8_t fec_overhead_pct = 0;
  std::optional<std::string> ndi_lib_path;
  std::optional<std::string> ffmpeg_path;
  std::optional<std::string> ffprobe_path;
  std::optional<std::string> yt_dlp_path;
};
void write_value(json::Writer& w, const StreamInfo& info);

// One parity packet per `fec_n` data packets, in whole per cent; none below a group of 2.
inline std::uint8_t fec_overhead_pct(std::uint8_t fec_n) {
  return fec_n < 2 ? 0 : static_cast<std::uint8_t>(100 / fec_n);
}

// get_stream_info -> StreamInfo
rt::Task<Reply> get_stream_info(AppState& st, Args args);

}  // namespace vorn::playback
