#pragma once
// The scene tabs: add, remove, rename, activate, grid size and order. Each change is
// written to the state file at once; none emits an event (the console reloads itself).
#include <string>
#include <string_view>
#include <vector>

#include "model/command.h"
#include "model/records.h"

namespace vorn::library {

inline constexpr std::string_view kLastSceneText = "cannot remove the last scene";

// A fresh scene: new v4 id, the name as given, no items, the default 8 x 4 grid.
Scene make_scene(std::string name);

// Removes every scene with `id` and moves the active scene to the first remaining one
// when it was removed. Refused, with nothing changed, while one scene or none is left.
Status remove_scene_from(State& state, std::string_view id);

// The named scenes first in the given order (unknown ids skipped, a repeat counts at its
// first place), then the others in their old order. Nothing is lost or doubled.
std::vector<Scene> reordered_scenes(std::vector<Scene> old_list, const std::vector<std::string>& ids);

rt::Task<Reply> add_scene(AppState& st, Args args);
rt::Task<Reply> remove_scene(AppState& st, Args args);
rt::Task<Reply> rename_scene(AppState& st, Args args);
rt::Task<Reply> set_active_scene(AppState& st, Args args);
rt::Task<Reply> set_scene_grid(AppState& st, Args args);
rt::Task<Reply> reorder_scenes(AppState& st, Args args);

}  // namespace vorn::library
