#include "library/queries.h"

#include <algorithm>

namespace vorn::library {

namespace {

// Room for an item's text: its peaks dominate ("0.12345678," is about 11 bytes a value).
std::size_t estimated_size(const std::vector<MediaItem>& media) {
  std::size_t n = 256;
  for (const auto& item : media) n += 1024 + (item.waveform_peaks ? item.waveform_peaks->size() * 12 : 0);
  return n;
}

}  // namespace

std::string full_state_json(const std::vector<MediaItem>& media, const std::vector<Scene>& scenes,
                            const std::optional<std::string>& active_scene_id, std::uint16_t api_port) {
  std::string out;
  out.reserve(estimated_size(media) + scenes.size() * 512);
  json::Writer w(out);
  w.begin_object();
  w.field("media", media);
  w.field("scenes", scenes);
  w.field("active_scene_id", active_scene_id);
  w.field("api_port", api_port);
  w.end_object();
  return out;
}

std::vector<std::string> all_tags(const std::vector<MediaItem>& media) {
  std::vector<std::string> tags;
  for (const auto& item : media) tags.insert(tags.end(), item.tags.begin(), item.tags.end());
  // std::string compares as unsigned bytes, which is UTF-8 code point order.
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  return tags;
}

rt::Task<Reply> get_full_state(AppState& st, Args) {
  auto lib = co_await st.library->lock();
  auto settings = co_await st.settings->lock();
  const std::uint16_t api_port = settings->api_port;
  settings.unlock();
  std::vector<MediaItem> media = lib->media;
  std::vector<Scene> scenes = lib->scenes;
  std::optional<std::string> active = lib->active_scene_id;
  lib.unlock();
  // A large library makes a reply of many megabytes: written off the command strand.
  auto reply = rt::run_blocking([&] { return full_state_json(media, scenes, active, api_port); });
  co_return co_await std::move(reply);
}

rt::Task<Reply> get_all_tags(AppState& st, Args) {
  auto lib = co_await st.library->lock();
  std::vector<std::string> tags = all_tags(lib->media);
  lib.unlock();
  co_return reply_value(tags);
}

}  // namespace vorn::library
