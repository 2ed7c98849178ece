/*
 * Finds a scene or item by linear search, returning a pointer to the first match inside the State,
 * or null.
 */
#include "library/mutation.h"

#include "state_file.h"

namespace vorn::library {

Scene* find_scene(State& state, std::string_view id) {
  for (auto& scene : state.scenes) {
    if (scene.id == id) return &scene;
  }
  return nullptr;
}

MediaItem* find_media(State& state, std::string_view id) {
  for (auto& item : state.media) {
    if (item.id == id) return &item;
  }
  return nullptr;
}


}  // namespace vorn::library
