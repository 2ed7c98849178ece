#pragma once
// The library the operator builds: media items, scenes and webhook endpoints, and the
// persisted `State` that holds them. Plain values without locks; the library's State
// lives behind the library lock.
//
// JSON: every record is written with its keys in member order, every key present (an
// absent optional as null), by json::to_json / write_value, and read strictly by
// json::from_json (text, errors with a position) or json::from_value (a parsed value).
// Member initialisers are the reader's defaults for keys that may be left out.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/json.h"
#include "model/settings.h"

namespace vorn {

enum class MediaKind : std::uint8_t { local_video, local_audio, you_tube, vimeo, remote_video };
inline constexpr std::array<std::string_view, 5> kMediaKindNames = {"local_video", "local_audio", "you_tube", "vimeo",
                                                                    "remote_video"};

enum class EndpointFilter : std::uint8_t { both, video_only, audio_only };
inline constexpr std::array<std::string_view, 3> kEndpointFilterNames = {"both", "video_only", "audio_only"};

inline std::string_view name_of(MediaKind k) { return kMediaKindNames[static_cast<std::size_t>(k)]; }
inline std::string_view name_of(EndpointFilter f) { return kEndpointFilterNames[static_cast<std::size_t>(f)]; }

inline constexpr std::uint8_t kNewSceneCols = 8;
inline constexpr std::uint8_t kNewSceneRows = 4;

struct MediaItem {
  std::string id;
  std::string name;
  MediaKind kind = MediaKind::local_video;
  std::string source;
  std::optional<std::string> local_path;
  std::optional<std::string> proxy_path;
  std::optional<std::string> thumbnail_path;
  std::uint32_t thumbnail_version = 0;
  std::optional<double> duration_secs;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::int32_t> fps_num;
  std::optional<std::int32_t> fps_den;
  std::optional<double> in_marker_secs;
  std::optional<double> out_marker_secs;
  std::vector<std::string> tags;
  std::optional<float> download_progress;  // fraction 0..1 of a pending download
  bool proxying = false;
  std::optional<std::vector<float>> waveform_peaks;  // never stored in the state file
  bool available = false;
  double volume_scale = 1.0;
  bool loop_mode = false;
  bool stale = false;

  bool operator==(const MediaItem&) const = default;
};

struct Scene {
  std::string id;
  std::string name;
  std::vector<std::string> media_ids;  // card order; repeats are kept
  std::uint8_t grid_cols = kNewSceneCols;
  std::uint8_t grid_rows = kNewSceneRows;

  bool operator==(const Scene&) const = default;
};

struct Endpoint {
  std::string id;
  std::string name;
  std::string url;
  std::string body;  // request body template with {{PLACEHOLDERS}}
  EndpointFilter filter = EndpointFilter::both;

  bool operator==(const Endpoint&) const = default;
};

struct State {
  std::vector<MediaItem> media;  // every item once, in the order of adding
  std::vector<Scene> scenes;     // tab order
  std::optional<std::string> active_scene_id;
  std::optional<Settings> settings;  // the stored settings
  bool ndi_missing_warned = false;
  std::vector<Endpoint> endpoints;

  bool operator==(const State&) const = default;
};

// A random version-4 UUID, 36 lower-case hyphenated characters: media and scene ids.
std::string new_uuid();

// Appends the compact JSON object of a record to `out`.
void serialize_media_item(std::string& out, const MediaItem& item);
void serialize_scene(std::string& out, const Scene& scene);
void serialize_endpoint(std::string& out, const Endpoint& endpoint);
// The compact text of an item, as the adding commands answer it.
std::string media_item_to_json(const MediaItem& item);

Result<MediaItem> read_media_item(std::string_view text);
Result<Scene> read_scene(std::string_view text);
Result<Endpoint> read_endpoint(std::string_view text);

// For an endpoint list that arrives parsed (update_endpoints): the position of a key
// (id 0, name 1, url 2, body 3, filter 4; none for a key to skip), and a filter read from
// its JSON value with the reader's texts.
std::optional<std::size_t> endpoint_field_index(std::string_view key);
Result<EndpointFilter> read_endpoint_filter(const nlohmann::json& value);

inline MediaItem clone_media_item(const MediaItem& item) { return item; }

// First in list order whose id equals `id` byte for byte; null when none does.
Scene* find_scene(State& state, std::string_view id);
const Scene* find_scene(const State& state, std::string_view id);
MediaItem* find_media(State& state, std::string_view id);
const MediaItem* find_media(const State& state, std::string_view id);

// The state with every item's waveform_peaks written as null, whatever the items hold
// (the state file's form).
void write_state_without_peaks(json::Writer& w, const State& state);

// JSON codec hooks (found by argument-dependent lookup from json::from_json / to_json).
std::unique_ptr<json::Sink> sink_for(MediaKind& target);
std::unique_ptr<json::Sink> sink_for(EndpointFilter& target);
std::unique_ptr<json::Sink> sink_for(MediaItem& target);
std::unique_ptr<json::Sink> sink_for(Scene& target);
std::unique_ptr<json::Sink> sink_for(Endpoint& target);
std::unique_ptr<json::Sink> sink_for(State& target);
inline void write_value(json::Writer& w, MediaKind k) { w.string(name_of(k)); }
inline void write_value(json::Writer& w, EndpointFilter f) { w.string(name_of(f)); }
void write_value(json::Writer& w, const MediaItem& item);
void write_value(json::Writer& w, const Scene& scene);
void write_value(json::Writer& w, const Endpoint& endpoint);
// The whole state, peaks included (save_state leaves them out).
void write_value(json::Writer& w, const State& state);

}  // namespace vorn
