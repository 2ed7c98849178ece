/*
 * Changes which media ids a scene lists; adding and removing also update the item's stale and
 * proxying flags. The commands run their change under the library lock through edit_scene or
 * edit_library, which then save the result. Adding can leave work for afterwards: enter_scene
 * hands back a file path, and the proxy job for it starts only once the save has succeeded.
 * Removing cancels jobs inside the change itself, before the save.
 */
#include "library/membership.h"

#include <algorithm>
#include <unordered_set>

#include "library/mutation.h"
#include "prep/jobs.h"
#include "prep/proxy_job.h"

namespace vorn::library {

std::vector<std::string> reordered_media(const std::vector<std::string>& listed, const std::vector<std::string>& wanted) {
  // The views point into listed, which outlives the set. With listed a, b, c and wanted c, x, a, c
  // the result is c, a, c.
  const std::unordered_set<std::string_view> present(listed.begin(), listed.end());
  std::vector<std::string> out;
  out.reserve(wanted.size());
  for (const auto& id : wanted)
    if (present.contains(id)) out.push_back(id);
  return out;
}

std::optional<std::string> enter_scene(State& state, Scene& scene, std::string_view media_id) {
  // The pool is not asked: an id that names no item is listed all the same.
  if (std::find(scene.media_ids.begin(), scene.media_ids.end(), media_id) == scene.media_ids.end())
    scene.media_ids.emplace_back(media_id);
  MediaItem* item = find_media(state, media_id);
  // An item that is not stale gets no job, so adding it to a second scene starts nothing.
  if (!item || !item->stale) return std::nullopt;
  item->stale = false;
  // Only the record is asked: whether the proxy file still exists is the job's business.
  if (item->proxy_path || !item->local_path) return std::nullopt;
  // Set inside the change, so the saved state already shows the proxy as pending before its job
  // exists.
  item->proxying = true;
  return item->local_path;
}

void leave_scene(State& state, Scene& scene, const std::string& media_id) {
  std::erase(scene.media_ids, media_id);
  // Checked after the erase above, so this scene no longer counts; a listing in one other scene is
  // enough to leave the jobs and flags alone.
  const bool still_listed = std::any_of(state.scenes.begin(), state.scenes.end(), [&](const Scene& s) {
    return std::find(s.media_ids.begin(), s.media_ids.end(), media_id) != s.media_ids.end();
  });
  if (still_listed) return;
  prep::cancel_jobs_for_media(media_id);
  if (MediaItem* item = find_media(state, media_id)) {
    // A cancelled proxy job does not clear the flag itself.
    item->proxying = false;
    item->stale = true;
  }
}

rt::Task<Reply> reorder_media_in_scene(AppState& st, Args args) {
  const auto scene_id = args.req<std::string>("sceneId");
  const auto media_ids = args.req<std::vector<std::string>>("mediaIds");
  co_return null_or_error(co_await edit_scene(st, scene_id, [&](Scene& scene) {
    scene.media_ids = reordered_media(scene.media_ids, media_ids);
  }));
}

rt::Task<Reply> add_media_to_scene(AppState& st, Args args) {
  const auto scene_id = args.req<std::string>("sceneId");
  const auto media_id = args.req<std::string>("mediaId");
  std::optional<std::string> proxy_source;
  Status saved = co_await edit_library(st, [&](State& s) -> Status {
    Scene* scene = find_scene(s, scene_id);
    if (!scene) return Error(std::string(kSceneNotFound));
    proxy_source = enter_scene(s, *scene, media_id);
    return {};
  });
  // A failed write starts nothing: the item keeps its proxying flag for a later start.
  if (!saved) co_return std::move(saved).error();
  if (proxy_source) {
    // The library lock is already released here, so the two locks are not held together.
    auto settings = co_await st.settings->lock();
    Settings copy = clone_settings(*settings);
    settings.unlock();
    prep::spawn_proxy_job(media_id, prep::proxy_job(*st.app_shell, st.library, std::move(copy), media_id, *proxy_source));
  }
  co_return reply_null();
}

rt::Task<Reply> remove_media_from_scene(AppState& st, Args args) {
  const auto scene_id = args.req<std::string>("sceneId");
  const auto media_id = args.req<std::string>("mediaId");
  co_return null_or_error(co_await edit_library(st, [&](State& s) -> Status {
    Scene* scene = find_scene(s, scene_id);
    if (!scene) return Error(std::string(kSceneNotFound));
    leave_scene(s, *scene, media_id);
    return {};
  }));
}

}  // namespace vorn::library
