/*
 * Binds the JSON keys of Settings to its members in one table, which serves reading, writing and
 * key lookup alike. The read functions and serialize_settings go through the json templates, which
 * come back to sink_for and write_value here to reach that table.
 */
#include "model/settings.h"

#include "core/json_record.h"

namespace vorn {

namespace {

const json::Shape<Settings>& settings_shape() {
  using json::defaulted;
  using json::required;
  // Built on the first call and shared afterwards. Entry order is the written key order and the
  // position settings_field_index gives, so moving an entry changes both; api_port, the fifth, is
  // position 4.
  static const json::Shape<Settings> shape("Settings",
      required("announce_name", &Settings::announce_name),
      required("download_path", &Settings::download_path),
      required("proxy_media_path", &Settings::proxy_media_path),
      required("thumbnail_cache_path", &Settings::thumbnail_cache_path),
      required("api_port", &Settings::api_port),
      required("proxy_encoder", &Settings::proxy_encoder),
      required("output_width", &Settings::output_width),
      required("output_height", &Settings::output_height),
      defaulted("kvq_video_codec", &Settings::kvq_video_codec),
      defaulted("kvq_bitrate_kbps", &Settings::kvq_bitrate_kbps),
      defaulted("kvq_gop_size", &Settings::kvq_gop_size),
      defaulted("kvq_fec_n", &Settings::kvq_fec_n),
      defaulted("ndi_enabled", &Settings::ndi_enabled),
      defaulted("warn_jobs_at_exit", &Settings::warn_jobs_at_exit));
  return shape;
}

}  // namespace

std::unique_ptr<json::Sink> sink_for(Settings& target) { return settings_shape().sink(target); }
void write_value(json::Writer& w, const Settings& s) { settings_shape().write(w, s); }

Result<Settings> read_settings(const nlohmann::json& value) { return json::from_value<Settings>(value); }
Result<Settings> read_settings(std::string_view text) { return json::from_json<Settings>(text); }

std::string serialize_settings(const Settings& s, json::Style style) { return json::to_json(s, style); }

std::optional<std::size_t> settings_field_index(std::string_view key) { return settings_shape().index_of(key); }

// Read from a default-constructed Settings, so it follows the member initialiser.
std::string default_kvq_video_codec() { return Settings{}.kvq_video_codec; }

}  // namespace vorn
