#pragma once
// Which encoders this machine really has, settled once at start-up. Proxies are made by the
// external ffmpeg, so the encoders offered for them are what that program lists (hardware
// ones only when our own FFmpeg could open them too); the kvq video stream is encoded
// in-process, so its codecs are what our FFmpeg can open. The lists never change afterwards.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/app_state.h"
#include "model/command.h"
#include "engine/encoder_probe.h"
#include "kvq/codec.h"
#include "model/settings.h"

namespace vorn {

// Every list built from the candidates keeps this order.
inline constexpr std::array<engine::EncoderCandidate, 12> kEncoderCandidates = {{
    {"h264_nvenc", false},
    {"h264_vaapi", true},
    {"h264_amf", false},
    {"h264_qsv", false},
    {"h264_videotoolbox", false},
    {"libx264", false},
    {"hevc_nvenc", false},
    {"hevc_vaapi", true},
    {"hevc_amf", false},
    {"hevc_qsv", false},
    {"hevc_videotoolbox", false},
    {"libx265", false},
}};

// The encoder name of one line of `ffmpeg -encoders`: the second white-space separated
// piece of a line that begins with V once trimmed; nothing otherwise.
std::optional<std::string> encoder_name_from_line(std::string_view line);
// Every name of a whole listing, in its order (duplicates kept); invalid UTF-8 replaced.
std::vector<std::string> parse_encoder_listing(std::string_view output);
// Runs `{tool_path("ffmpeg")} -hide_banner -encoders` to its end and parses what it printed.
// An ffmpeg that cannot be started gives an empty listing, silently.
std::vector<std::string> list_ffmpeg_encoders();

struct EncoderLists {
  std::vector<std::string> hardware;            // candidates whose in-process trial passed
  std::vector<std::string> available_encoders;  // offered for proxies
  std::vector<std::string> kvq_codecs;          // "raw", then "h264" and/or "h265"
};
// The lists for one listing; `probe` answers whether our FFmpeg can use an encoder.
EncoderLists build_encoder_lists(std::span<const std::string> listing,
                                 const engine::ProbeFn& probe = engine::probe_encoder);

// ["a", "b"]
std::string quoted_list(std::span<const std::string> names);

struct KvqCodecChoice {
  std::optional<std::string> fallback;  // the configured codec that had to become "raw"
  std::uint8_t codec_number = 0;
};
// A first start (no stored settings) takes "h264" when offered; a live codec that is not
// offered falls back to "raw" with a warning. Changes only `live`.
KvqCodecChoice settle_kvq_codec(Settings& live, bool has_stored_settings, std::span<const std::string> kvq_codecs);

struct EncoderDiscovery {
  std::vector<std::string> available_encoders;
  std::vector<std::string> kvq_codecs;
  std::optional<std::string> kvq_codec_fallback;
  std::uint8_t kvq_codec_number = 0;
};
// The whole start-up step: listing, trials, the "proxy encoders" and "kvq codecs" lines, the
// first-start choice and the fallback. Blocking; on the start-up thread.
EncoderDiscovery discover_encoders(Settings& live, bool has_stored_settings,
                                   const engine::ProbeFn& probe = engine::probe_encoder);

// Console commands: the fixed lists as JSON arrays.
Reply get_available_encoders(AppState& st, const Args& args);
Reply get_available_kvq_codecs(AppState& st, const Args& args);

}  // namespace vorn
