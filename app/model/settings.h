#pragma once
// The operator's configuration of the whole system. It lives twice: the live copy in the
// application state and the stored copy in the library `State`. Both are read and written
// through the functions below.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/json.h"

namespace vorn {

inline constexpr std::uint16_t kDefaultApiPort = 7878;

// Members are in record order, which is also the JSON key order. The initialisers of the
// last six are the reader's defaults for a record that lacks them; those of api_port,
// proxy_encoder and the output size are the start-up defaults.
struct Settings {
  std::string announce_name;
  std::string download_path;
  std::string proxy_media_path;
  std::string thumbnail_cache_path;
  std::uint16_t api_port = kDefaultApiPort;
  std::string proxy_encoder = "libx264";
  std::uint32_t output_width = 1920;
  std::uint32_t output_height = 1080;
  std::string kvq_video_codec = "raw";
  std::uint32_t kvq_bitrate_kbps = 8000;
  std::uint32_t kvq_gop_size = 30;
  std::uint8_t kvq_fec_n = 4;
  bool ndi_enabled = false;
  bool warn_jobs_at_exit = true;

  bool operator==(const Settings&) const = default;
};

inline constexpr std::size_t kSettingsFieldCount = 14;

// Strict readers: the eight first keys are required, the last six take their defaults;
// the array form holds 8 to 14 values.
Result<Settings> read_settings(const nlohmann::json& value);
Result<Settings> read_settings(std::string_view text);
// The fourteen keys in record order, compact (the answer of get_settings) or pretty.
std::string serialize_settings(const Settings& s, json::Style style = json::Style::compact);
// The position 0..13 of a key in record order, compared exactly; none for any other key.
std::optional<std::size_t> settings_field_index(std::string_view key);
std::string default_kvq_video_codec();
inline Settings clone_settings(const Settings& s) { return s; }

// JSON codec hooks (found by argument-dependent lookup from json::from_json / to_json).
std::unique_ptr<json::Sink> sink_for(Settings& target);
void write_value(json::Writer& w, const Settings& s);

}  // namespace vorn
