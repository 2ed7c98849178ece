#pragma once
// The test-only op start_prep_job of vorn-testhost: starts one preparation job on a seeded
// library the way its console command would (P4 and L2 bring the commands):
//   {"job":"proxy|proxy_regen|thumb_regen|thumb_at","id":..,"secs":..,"path":..}
// The file is chosen from the item as the command chooses it; "path" stands in for the file
// of an item that is not (or no longer) in the library. The proxy jobs mark the item proxying
// and save first, as their starters do.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "model/app_state.h"
#include "prep/job_steps.h"
#include "prep/jobs.h"
#include "prep/proxy_job.h"
#include "prep/thumb_jobs.h"
#include "model/state_file.h"

namespace prep_job_ops {

// Nothing when the job was started, else why not.
inline std::optional<std::string> start_prep_job(vorn::shell::Shell& sh, vorn::AppState& st,
                                                 const nlohmann::json& args) {
  using namespace vorn;
  const std::string job = args.value("job", "");
  const std::string id = args.value("id", "");
  std::optional<std::string> given;
  if (args.contains("path") && args["path"].is_string()) given = args["path"].get<std::string>();
  const bool proxy = job == "proxy" || job == "proxy_regen";

  MediaItem item;
  {
    auto lib = st.library->blocking_lock();
    if (MediaItem* found = find_media(*lib, id)) {
      item = clone_media_item(*found);
      if (proxy) {
        found->proxying = true;
        (void)request_state_write(*lib);
      }
    }
  }
  const Settings s = clone_settings(*st.settings->blocking_lock());

  // The proxy jobs work on the local file only; a thumbnail prefers the proxy, but for an
  // audio item's regeneration (its cover art lives in the original).
  std::optional<std::string> file = given;
  if (!file && proxy) file = item.local_path;
  else if (!file && job == "thumb_regen" && item.kind == MediaKind::local_audio)
    file = item.local_path ? item.local_path : item.proxy_path;
  else if (!file) file = item.proxy_path ? item.proxy_path : item.local_path;
  if (!file) return "no local file";

  if (job == "proxy") {
    prep::spawn_proxy_job(id, prep::proxy_job(sh, st.library, s, id, *file));
  } else if (job == "proxy_regen") {
    prep::start_job(id, prep::JobKind::Proxy,
                    prep::proxy_regen_job(sh, id, *file, s.proxy_media_path, s.proxy_encoder, item.proxy_path,
                                          st.library, s.output_width, s.output_height));
  } else if (job == "thumb_regen") {
    prep::start_job(id, prep::JobKind::Thumb,
                    prep::thumbnail_regen_job(sh, id, *file, item.duration_secs, s.proxy_media_path,
                                              s.thumbnail_cache_path, st.library));
  } else if (job == "thumb_at") {
    prep::start_job(id, prep::JobKind::Thumb,
                    prep::thumbnail_at_job(sh, id, *file, s.thumbnail_cache_path, args.value("secs", 0.0), st.library));
  } else {
    return "unknown job " + job;
  }
  return std::nullopt;
}

}  // namespace prep_job_ops
