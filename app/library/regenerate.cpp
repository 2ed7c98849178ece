#include "library/regenerate.h"

#include "library/add_media.h"
#include "library/mutation.h"
#include "prep/download.h"
#include "prep/job_steps.h"
#include "prep/jobs.h"
#include "prep/proxy_job.h"
#include "prep/thumb_jobs.h"

namespace vorn::library {

namespace {

// A copy of the item with the id, or "media not found"; the library is held only for this.
rt::Task<Result<MediaItem>> snapshot_item(AppState& st, const std::string& id) {
  auto lib = co_await st.library->lock();
  MediaItem* item = find_media(*lib, id);
  if (!item) co_return Error(std::string(kMediaNotFound));
  co_return clone_media_item(*item);
}

struct ThumbnailWork {
  std::string file;
  std::optional<double> duration_secs;
};

// The item's thumbnail file and duration, or why there is none to work on.
rt::Task<Result<ThumbnailWork>> thumbnail_work(AppState& st, const std::string& id, bool at_time) {
  Result<MediaItem> found = co_await snapshot_item(st, id);
  if (!found) co_return std::move(found).error();
  auto file = thumbnail_source(*found, at_time);
  if (!file) co_return Error(std::string(kNoLocalFile));
  co_return ThumbnailWork{std::move(*file), found->duration_secs};
}

}  // namespace

std::optional<std::string> thumbnail_source(const MediaItem& item, bool at_time) {
  const bool own_file_first = !at_time && item.kind == MediaKind::local_audio;
  const auto& first = own_file_first ? item.local_path : item.proxy_path;
  const auto& second = own_file_first ? item.proxy_path : item.local_path;
  return first ? first : second;
}

rt::Task<Reply> regenerate_thumbnail(AppState& st, Args args) {
  auto id = args.req<std::string>("id");
  Result<ThumbnailWork> work = co_await thumbnail_work(st, id, false);
  if (!work) co_return std::move(work).error();
  const Settings s = co_await settings_copy(st);
  // A request while another grab of the item runs waits for it (the grabs take turns), so the
  // operator's last pick is the card that stays.
  prep::start_job(id, prep::JobKind::Thumb,
                  prep::thumbnail_regen_job(*st.app_shell, id, work->file, work->duration_secs, s.proxy_media_path,
                                            s.thumbnail_cache_path, st.library));
  co_return reply_null();
}

rt::Task<Reply> generate_thumbnail_at(AppState& st, Args args) {
  auto id = args.req<std::string>("id");
  auto secs = args.req<double>("secs");
  Result<ThumbnailWork> work = co_await thumbnail_work(st, id, true);
  if (!work) co_return std::move(work).error();
  const Settings s = co_await settings_copy(st);
  prep::start_job(id, prep::JobKind::Thumb,
                  prep::thumbnail_at_job(*st.app_shell, id, work->file, s.thumbnail_cache_path, secs, st.library));
  co_return reply_null();
}

rt::Task<Reply> regenerate_proxy(AppState& st, Args args) {
  auto id = args.req<std::string>("id");
  Result<MediaItem> found = co_await snapshot_item(st, id);
  if (!found) co_return std::move(found).error();
  if (!found->local_path) co_return Error(std::string(kNoLocalFile));
  const std::string local_path = *found->local_path;
  const std::optional<std::string> old_proxy = found->proxy_path;
  // Refused before the item is marked. Were the start below to lose a race to another proxy
  // job of the item, that job clears the mark when it ends.
  if (prep::job_running(id, prep::JobKind::Proxy)) co_return Error(std::string(kProxyBusy));

  // Saved (a failed write is ignored) and announced before the job starts, so the console
  // shows the proxy as pending at once.
  auto mark = [](MediaItem& item) { item.proxying = true; };
  co_await prep::record_in_library(*st.app_shell, *st.library, id, mark);

  const Settings s = co_await settings_copy(st);
  if (!prep::start_job_if_idle(id, prep::JobKind::Proxy,
                               prep::proxy_regen_job(*st.app_shell, id, local_path, s.proxy_media_path, s.proxy_encoder,
                                                     old_proxy, st.library, s.output_width, s.output_height)))
    co_return Error(std::string(kProxyBusy));
  co_return reply_null();
}

rt::Task<Reply> retry_download(AppState& st, Args args) {
  auto id = args.req<std::string>("id");
  Result<MediaItem> found = co_await snapshot_item(st, id);
  if (!found) co_return std::move(found).error();
  const std::string link = found->source;
  const MediaKind kind = found->kind;
  // As for proxies: two downloads of one item would write one file.
  if (prep::job_running(id, prep::JobKind::Download)) co_return Error(std::string(kDownloadBusy));

  auto restart = [](MediaItem& item) { item.download_progress = 0.0f; };
  co_await prep::record_in_library(*st.app_shell, *st.library, id, restart);

  Settings s = co_await settings_copy(st);
  if (!prep::start_job_if_idle(id, prep::JobKind::Download,
                               prep::download_job(*st.app_shell, st.library, std::move(s), id, link, kind)))
    co_return Error(std::string(kDownloadBusy));
  co_return reply_null();
}

}  // namespace vorn::library
