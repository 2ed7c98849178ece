#pragma once
// Which items a scene lists, and the background work that follows membership: an item
// that leaves its last scene goes stale and its jobs are cancelled; a stale item that
// comes back is revived and, when it has a local file but no proxy, gets one made.
// None of these commands emits an event (the console reloads itself).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/command.h"
#include "model/records.h"

namespace vorn::library {

// `wanted` in its order, keeping only ids the scene lists now (repeats kept). Ids the
// scene listed but `wanted` leaves out leave the scene; their items are not touched.
std::vector<std::string> reordered_media(const std::vector<std::string>& listed, const std::vector<std::string>& wanted);

// Puts `media_id` into the scene once and revives the item when it is stale. Returns the
// local file of a revived item that now waits for a proxy (its proxying flag is set).
std::optional<std::string> enter_scene(State& state, Scene& scene, std::string_view media_id);

// Takes every occurrence out of the scene. When no scene lists the id any more, its jobs
// are cancelled (the registry's short lock is taken under the caller's library lock) and
// the item, if any, becomes stale with no proxy in the making.
void leave_scene(State& state, Scene& scene, const std::string& media_id);

rt::Task<Reply> reorder_media_in_scene(AppState& st, Args args);
rt::Task<Reply> add_media_to_scene(AppState& st, Args args);
rt::Task<Reply> remove_media_from_scene(AppState& st, Args args);

}  // namespace vorn::library
