/*
 * Carries out the console's scene commands on the library state. Each command reads its arguments
 * first, so a bad one throws before anything changes, then hands a closure to edit_library or
 * edit_scene and turns the resulting Status into the reply. Building, removing and ordering scenes
 * are plain functions without locks or waits, which the commands call.
 */
#include "library/scenes.h"

#include <algorithm>
#include <cstdint>

#include "library/mutation.h"

namespace vorn::library {

Scene make_scene(std::string name) {
  Scene scene;
  scene.id = new_uuid();
  scene.name = std::move(name);
  scene.grid_cols = kNewSceneCols;
  scene.grid_rows = kNewSceneRows;
  return scene;
}

Status remove_scene_from(State& state, std::string_view id) {
  // Asked before any lookup, so an unknown id gets the same answer.
  if (state.scenes.size() <= 1) return Error(std::string(kLastSceneText));
  // With two or more scenes, an unknown id erases nothing and still succeeds. Scenes sharing the
  // id all go, so two with the same id leave an empty list, and the active id then becomes none.
  std::erase_if(state.scenes, [&](const Scene& s) { return s.id == id; });
  if (state.active_scene_id == id) {
    state.active_scene_id = state.scenes.empty() ? std::nullopt : std::optional(state.scenes.front().id);
  }
  return {};
}

std::vector<Scene> reordered_scenes(std::vector<Scene> old_list, const std::vector<std::string>& ids) {
  std::vector<Scene> new_list;
  new_list.reserve(old_list.size());
  // Marks the entries already moved out, whose ids can no longer be trusted. Old order A, B, C
  // with ids C, X, C, A gives C, A here, and the last loop adds B.
  std::vector<bool> taken(old_list.size(), false);
  for (const auto& id : ids) {
    for (std::size_t i = 0; i < old_list.size(); ++i) {
      if (!taken[i] && old_list[i].id == id) {
        taken[i] = true;
        new_list.push_back(std::move(old_list[i]));
        break;
      }
    }
  }
  for (std::size_t i = 0; i < old_list.size(); ++i) {
    if (!taken[i]) new_list.push_back(std::move(old_list[i]));
  }
  return new_list;
}

rt::Task<Reply> add_scene(AppState& st, Args args) {
  Scene scene = make_scene(args.req<std::string>("name"));
  // The scene stays in the list even when the write fails.
  Status saved = co_await edit_library(st, [&](State& s) -> Status {
    // Copied rather than moved, because the reply below still needs the scene with its new id.
    s.scenes.push_back(scene);
    return {};
  });
  if (!saved) co_return std::move(saved).error();
  co_return reply_value(scene);
}

rt::Task<Reply> remove_scene(AppState& st, Args args) {
  const auto id = args.req<std::string>("id");
  // The closure may borrow id, since the edit is awaited while this coroutine's frame is alive.
  co_return null_or_error(co_await edit_library(st, [&](State& s) { return remove_scene_from(s, id); }));
}

rt::Task<Reply> rename_scene(AppState& st, Args args) {
  const auto id = args.req<std::string>("id");
  auto name = args.req<std::string>("name");
  co_return null_or_error(co_await edit_scene(st, id, [&](Scene& scene) { scene.name = name; }));
}

rt::Task<Reply> set_active_scene(AppState& st, Args args) {
  const auto id = args.req<std::string>("id");
  co_return null_or_error(co_await edit_library(st, [&](State& s) -> Status {
    // An unknown id is refused before the assignment, so the previous active scene stays.
    if (!find_scene(s, id)) return Error(std::string(kSceneNotFound));
    s.active_scene_id = id;
    return {};
  }));
}

rt::Task<Reply> set_scene_grid(AppState& st, Args args) {
  const auto id = args.req<std::string>("sceneId");
  const auto cols = args.req<std::uint8_t>("cols");
  const auto rows = args.req<std::uint8_t>("rows");
  co_return null_or_error(co_await edit_scene(st, id, [&](Scene& scene) {
    scene.grid_cols = cols;
    scene.grid_rows = rows;
  }));
}

rt::Task<Reply> reorder_scenes(AppState& st, Args args) {
  const auto ids = args.req<std::vector<std::string>>("sceneIds");
  co_return null_or_error(co_await edit_library(st, [&](State& s) -> Status {
    s.scenes = reordered_scenes(std::move(s.scenes), ids);
    return {};
  }));
}

}  // namespace vorn::library
