// "/list/scene", "/list/scene/{id_or_name}" and "/scene/{name}": how the library is
// arranged, and switching the active scene from outside.
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/json_write.h"
#include "remote/http/message.h"
#include "remote/routes.h"
#include "model/state_file.h"

namespace vorn::remote {

namespace {

// Where several scenes share a name, the first in library order is taken.
const Scene* find_scene_by_name(const State& lib, std::string_view name) {
  for (const auto& s : lib.scenes)
    if (http::iequals(s.name, name)) return &s;
  return nullptr;
}

// An id wins over a name anywhere in the list.
const Scene* find_scene_by_id_or_name(const State& lib, std::string_view id_or_name) {
  for (const auto& s : lib.scenes)
    if (s.id == id_or_name) return &s;
  return find_scene_by_name(lib, id_or_name);
}

// Writes one complete object, so it may be called only where the writer expects an array element.
// Unavailable items are written too, with "available" telling them apart.
void write_clip(json::Writer& w, const MediaItem& item) {
  w.begin_object();
  w.field("available", item.available);
  w.field("duration_secs", item.duration_secs);
  w.field("id", item.id);
  w.field("in_marker_secs", item.in_marker_secs);
  w.field("kind", item.kind);
  w.field("name", item.name);
  w.field("out_marker_secs", item.out_marker_secs);
  w.end_object();
}

}  // namespace

std::string scene_list_json(const State& lib) {
  // The set holds views into lib.media, so the library must not change while this runs; the route
  // calls it under the lock.
  std::unordered_set<std::string_view> ids;
  ids.reserve(lib.media.size());
  for (const auto& m : lib.media) ids.insert(m.id);
  std::string out;
  out.reserve(64 + lib.scenes.size() * 96);
  json::Writer w(out);
  w.begin_object();
  w.key("scenes");
  w.begin_array();
  for (const auto& s : lib.scenes) {
    std::uint64_t count = 0;
    // Counts entries, not distinct clips: for the list a, b, a, x and a library holding only a and
    // b, the count is 3.
    for (const auto& id : s.media_ids) count += ids.contains(id) ? 1 : 0;
    w.begin_object();
    w.field("clip_count", count);
    w.field("id", s.id);
    w.field("name", s.name);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

std::optional<std::string> scene_clips_json(const State& lib, std::string_view id_or_name) {
  const Scene* scene = find_scene_by_id_or_name(lib, id_or_name);
  if (!scene) return std::nullopt;
  // The first item with an id stands for it.
  std::unordered_map<std::string_view, const MediaItem*> by_id;
  by_id.reserve(lib.media.size());
  for (const auto& m : lib.media) by_id.emplace(m.id, &m);
  std::string out;
  out.reserve(64 + scene->media_ids.size() * 200);
  json::Writer w(out);
  w.begin_object();
  w.key("clips");
  w.begin_array();
  // Keeps the scene's own order and repeats, and skips ids the library no longer holds, so the
  // number of clips equals the "clip_count" of the scene list.
  for (const auto& id : scene->media_ids)
    if (auto it = by_id.find(id); it != by_id.end()) write_clip(w, *it->second);
  w.end_array();
  w.field("id", scene->id);
  w.field("name", scene->name);
  w.end_object();
  return out;
}

std::string scene_event_text(std::string_view scene_id) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("event", std::string_view("scene"));
  w.field("id", scene_id);
  w.end_object();
  return out;
}

rt::Task<http::Response> api_list_scenes(const ApiState& api, const http::Request&, const Captures&) {
  std::string body;
  {
    // The lock covers only the building of the text; the reply is made after it is released.
    auto lib = co_await api.library->lock();
    body = scene_list_json(*lib);
  }
  co_return http::Response::json(std::move(body));
}

rt::Task<http::Response> api_list_scene_clips(const ApiState& api, const http::Request&, const Captures& values) {
  std::optional<std::string> body;
  {
    auto lib = co_await api.library->lock();
    // The route's pattern has one capture, so index 0 is present whenever the router makes the
    // call.
    body = scene_clips_json(*lib, values.at(0));
  }
  if (!body) co_return json_error("scene not found");
  co_return http::Response::json(std::move(*body));
}

// Finds the scene by name alone, unlike the clip list, which also takes an id. The change is made
// and its save requested under the lock, the result awaited outside it, and listeners are told
// only once the save has succeeded.
rt::Task<http::Response> api_activate_scene(const ApiState& api, const http::Request&, const Captures& values) {
  std::optional<std::string> scene_id;
  std::optional<StateWrite> write;
  {
    auto lib = co_await api.library->lock();
    if (const Scene* s = find_scene_by_name(*lib, values.at(0))) {
      // Copied because `s` points into the library and may not be used once the lock is gone.
      scene_id = s->id;
      lib->active_scene_id = s->id;
      // Requested under the same lock as the change, so no other holder can alter the library
      // between the two.
      write.emplace(request_state_write(*lib));
    }
  }
  // `write` is set together with `scene_id`, so passing this check also makes it usable below.
  if (!scene_id) co_return json_error("scene not found");
  // On failure the change stays in memory and reaches the file with the next save.
  auto written = write->outcome();
  const Status outcome = co_await std::move(written);
  const bool saved = outcome.ok();
  if (!saved) co_return json_error("save failed");
  // Either listener may be absent. The result of publishing is ignored: the scene is already
  // switched and saved, so the reply stays ok.
  if (api.events) (void)api.events->publish(scene_event_text(*scene_id));
  if (api.app_shell) api.app_shell->emit("media-updated", json::to_json(*scene_id));
  co_return json_ok();
}

}  // namespace vorn::remote
