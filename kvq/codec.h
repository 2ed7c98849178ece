#pragma once
// The video codec of a kvq stream: the byte its stream info carries, which receivers decode
// by, and the names the settings give it.
#include <cstdint>
#include <string_view>

namespace vorn::kvq {

enum class Codec : uint8_t { Raw = 0, H264 = 1, H265 = 2 };

inline constexpr std::string_view kCodecNameRaw = "raw";
inline constexpr std::string_view kCodecNameH264 = "h264";
inline constexpr std::string_view kCodecNameH265 = "h265";

// The byte on the wire.
constexpr uint8_t wire(Codec c) { return static_cast<uint8_t>(c); }

// The codec a settings name asks for: "h264" and "h265" byte for byte, raw for anything else.
constexpr Codec codec_from_name(std::string_view name) {
  if (name == kCodecNameH264) return Codec::H264;
  if (name == kCodecNameH265) return Codec::H265;
  return Codec::Raw;
}

}  // namespace vorn::kvq
