#pragma once
// The settings panel's two commands. A change reaches the live settings, the stored record
// with the state file, the warn-at-exit flag and, when its encoding values changed, the
// kvq video output, which rebuilds its stream with them.
#include <cstdint>
#include <optional>
#include <string_view>

#include "commands.h"
#include "outputs/handles.h"
#include "settings.h"

namespace vorn::playback {

// "h264" -> 1, "h265" -> 2, anything else (compared byte for byte) -> 0, raw.
inline std::uint8_t kvq_codec_number(std::string_view codec) {
  if (codec == "h264") return 1;
  if (codec == "h265") return 2;
  return 0;
}
// The reconfiguration the live settings ask of the kvq video output.
inline outputs::KvqReconfig reconfig_from(const Settings& s) {
  return outputs::KvqReconfig{s.kvq_bitrate_kbps, s.kvq_gop_size, kvq_codec_number(s.kvq_video_codec), s.kvq_fec_n};
}

rt::Task<Reply> get_settings(AppState& st, Args args);
rt::Task<Reply> update_settings(AppState& st, Args args);

}  // namespace vorn::playback
