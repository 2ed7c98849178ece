/*
 * Turns a link into a library item and starts its download. The item is added and saved through
 * add_media_item first, and a failed save ends the command before any job starts. A link the
 * library already holds is answered with the existing item and gets no second download.
 */
#include "library/add_remote.h"

#include "library/add_media.h"
#include "prep/download.h"
#include "prep/jobs.h"

namespace vorn::library {

namespace {

constexpr std::string_view kYouTubeHost = "youtube.com";
constexpr std::string_view kYouTubeShortHost = "youtu.be";
constexpr std::string_view kVimeoHost = "vimeo.com";

bool holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

MediaKind remote_media_kind(std::string_view url) {
  // Tested before Vimeo, so a text holding both youtu.be and vimeo.com is you_tube.
  if (holds(url, kYouTubeHost) || holds(url, kYouTubeShortHost)) return MediaKind::you_tube;
  if (holds(url, kVimeoHost)) return MediaKind::vimeo;
  return MediaKind::remote_video;
}

MediaItem new_remote_item(const std::string& url) {
  MediaItem item;
  item.id = new_uuid();
  item.name = url;
  item.kind = remote_media_kind(url);
  item.source = url;
  item.download_progress = 0.0f;
  item.available = true;
  return item;
}

rt::Task<Reply> add_remote_media(AppState& st, Args args) {
  auto url = args.req<std::string>("url");
  Result<AddedMedia> added = co_await add_media_item(st, url, new_remote_item);
  if (!added) co_return std::move(added).error();
  const MediaItem& item = added->item;
  if (added->created) {
    // The settings lock behind this copy is released before the job starts.
    Settings settings = co_await settings_copy(st);
    prep::spawn_download_job(item.id,
                             prep::download_job(*st.app_shell, st.library, std::move(settings), item.id, item.source, item.kind));
  }
  co_return media_item_to_json(item);
}

}  // namespace vorn::library
