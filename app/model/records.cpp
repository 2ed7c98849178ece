/*
 * Turns the library's records into JSON and back, makes new ids and finds records by id. Each
 * record has one Shape pairing its keys with its members, and both directions go through it:
 * sink_for reads with the shape and write_value writes with it, so a key added there takes effect
 * both ways. The enums use name tables instead. The serialize and read functions are thin entries
 * over these overloads, and the lookups return pointers into the State's own lists.
 */
#include "model/records.h"

#include <uuid/uuid.h>

#include <span>

#include "core/json_record.h"

namespace vorn {

namespace {

using json::defaulted;
using json::optional;
using json::required;

const json::Shape<MediaItem>& media_item_shape() {
  // Built on the first call and shared by all later ones; the language guarantees a single
  // construction even when several threads arrive together.
  static const json::Shape<MediaItem> shape("MediaItem",
      required("id", &MediaItem::id),
      required("name", &MediaItem::name),
      required("kind", &MediaItem::kind),
      required("source", &MediaItem::source),
      optional("local_path", &MediaItem::local_path),
      optional("proxy_path", &MediaItem::proxy_path),
      optional("thumbnail_path", &MediaItem::thumbnail_path),
      defaulted("thumbnail_version", &MediaItem::thumbnail_version),
      optional("duration_secs", &MediaItem::duration_secs),
      optional("width", &MediaItem::width),
      optional("height", &MediaItem::height),
      optional("fps_num", &MediaItem::fps_num),
      optional("fps_den", &MediaItem::fps_den),
      optional("in_marker_secs", &MediaItem::in_marker_secs),
      optional("out_marker_secs", &MediaItem::out_marker_secs),
      required("tags", &MediaItem::tags),
      optional("download_progress", &MediaItem::download_progress),
      defaulted("proxying", &MediaItem::proxying),
      optional("waveform_peaks", &MediaItem::waveform_peaks),
      required("available", &MediaItem::available),
      defaulted("volume_scale", &MediaItem::volume_scale),
      defaulted("loop_mode", &MediaItem::loop_mode),
      defaulted("stale", &MediaItem::stale));
  return shape;
}

const json::Shape<Scene>& scene_shape() {
  static const json::Shape<Scene> shape("Scene",
      required("id", &Scene::id),
      required("name", &Scene::name),
      required("media_ids", &Scene::media_ids),
      required("grid_cols", &Scene::grid_cols),
      required("grid_rows", &Scene::grid_rows));
  return shape;
}

const json::Shape<Endpoint>& endpoint_shape() {
  // Only id and url must be present; an endpoint without a name, body or filter still reads.
  static const json::Shape<Endpoint> shape("Endpoint",
      required("id", &Endpoint::id),
      defaulted("name", &Endpoint::name),
      required("url", &Endpoint::url),
      defaulted("body", &Endpoint::body),
      defaulted("filter", &Endpoint::filter));
  return shape;
}

// Every key may be left out of an object; an array must carry the first three.
const json::Shape<State>& state_shape() {
  static const json::Shape<State> shape("State",
      optional("media", &State::media),
      optional("scenes", &State::scenes),
      optional("active_scene_id", &State::active_scene_id),
      defaulted("settings", &State::settings),
      defaulted("ndi_missing_warned", &State::ndi_missing_warned),
      defaulted("endpoints", &State::endpoints));
  return shape;
}

}  // namespace

std::string new_uuid() {
  uuid_t raw;
  uuid_generate_random(raw);
  // 32 hex digits and 4 hyphens make 36 characters, and uuid_unparse_lower adds a closing zero
  // byte, hence 37. The returned string takes the 36 without it.
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

std::unique_ptr<json::Sink> sink_for(MediaKind& target) {
  return json::enum_sink(target, "MediaKind", kMediaKindNames);
}
std::unique_ptr<json::Sink> sink_for(EndpointFilter& target) {
  return json::enum_sink(target, "EndpointFilter", kEndpointFilterNames);
}
std::unique_ptr<json::Sink> sink_for(MediaItem& target) { return media_item_shape().sink(target); }
std::unique_ptr<json::Sink> sink_for(Scene& target) { return scene_shape().sink(target); }
std::unique_ptr<json::Sink> sink_for(Endpoint& target) { return endpoint_shape().sink(target); }
std::unique_ptr<json::Sink> sink_for(State& target) { return state_shape().sink(target); }

void write_value(json::Writer& w, const MediaItem& item) { media_item_shape().write(w, item); }
void write_value(json::Writer& w, const Scene& scene) { scene_shape().write(w, scene); }
void write_value(json::Writer& w, const Endpoint& endpoint) { endpoint_shape().write(w, endpoint); }
void write_value(json::Writer& w, const State& state) { state_shape().write(w, state); }

// Gives the same document as write_value for a State, except that waveform_peaks is null in each
// item. The peaks are skipped while writing, so the state in memory keeps them and no item has to
// be copied.
void write_state_without_peaks(json::Writer& w, const State& state) {
  const auto& item_shape = media_item_shape();
  // Both keys are looked up by name and dereferenced unchecked, so they must match the spelling in
  // the shapes: rename one there and it has to be renamed here too.
  const std::size_t peaks = *item_shape.index_of("waveform_peaks");
  const std::size_t media = *state_shape().index_of("media");
  state_shape().write(w, state, [&](std::size_t field, json::Writer& out) {
    // The callback is asked about each field: false leaves it to the shape's usual writer, true
    // says the value has been written here.
    if (field != media) return false;
    out.begin_array();
    for (const auto& item : state.media) {
      item_shape.write(out, item, [&](std::size_t f, json::Writer& o) {
        if (f != peaks) return false;
        o.null();
        return true;
      });
    }
    out.end_array();
    return true;
  });
}

void serialize_media_item(std::string& out, const MediaItem& item) {
  json::Writer w(out);
  write_value(w, item);
}
void serialize_scene(std::string& out, const Scene& scene) {
  json::Writer w(out);
  write_value(w, scene);
}
void serialize_endpoint(std::string& out, const Endpoint& endpoint) {
  json::Writer w(out);
  write_value(w, endpoint);
}
std::string media_item_to_json(const MediaItem& item) { return json::to_json(item); }

Result<MediaItem> read_media_item(std::string_view text) { return json::from_json<MediaItem>(text); }
Result<Scene> read_scene(std::string_view text) { return json::from_json<Scene>(text); }
Result<Endpoint> read_endpoint(std::string_view text) { return json::from_json<Endpoint>(text); }

// Answers from the same shape that reads and writes endpoints, so there is no second list of keys
// to keep in step.
std::optional<std::size_t> endpoint_field_index(std::string_view key) { return endpoint_shape().index_of(key); }

Result<EndpointFilter> read_endpoint_filter(const nlohmann::json& value) {
  return json::from_value<EndpointFilter>(value);
}

namespace {
// Scans in list order, so the first of several records with the same id wins, and null means none
// matched. The pointer leads into the caller's vector: adding, erasing or reordering records can
// invalidate it, so use it before such a change and while the library is still held.
template <class Record>
Record* first_with_id(std::span<Record> records, std::string_view id) {
  for (auto& r : records) {
    if (r.id == id) return &r;
  }
  return nullptr;
}
}  // namespace

// The record type is spelled out because a vector does not let the compiler deduce a span's
// element type. Naming it const lets the read-only overloads share the same search.
Scene* find_scene(State& state, std::string_view id) { return first_with_id<Scene>(state.scenes, id); }
const Scene* find_scene(const State& state, std::string_view id) { return first_with_id<const Scene>(state.scenes, id); }
MediaItem* find_media(State& state, std::string_view id) { return first_with_id<MediaItem>(state.media, id); }
const MediaItem* find_media(const State& state, std::string_view id) {
  return first_with_id<const MediaItem>(state.media, id);
}

}  // namespace vorn
