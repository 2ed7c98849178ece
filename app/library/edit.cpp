#include "library/edit.h"

#include <unistd.h>

#include <algorithm>

#include "library/mutation.h"
#include "prep/waveform.h"

namespace vorn::library {

bool is_plain_file_name(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

void remove_media_from(State& state, std::string_view id) {
  std::erase_if(state.media, [&](const MediaItem& m) { return m.id == id; });
  for (auto& scene : state.scenes) std::erase(scene.media_ids, id);
}

rt::Task<Reply> rename_media(AppState& st, Args args) {
  const auto id = args.req<std::string>("id");
  auto name = args.req<std::string>("name");
  co_return null_or_error(co_await edit_media(st, id, [&](MediaItem& m) { m.name = name; }));
}

rt::Task<Reply> update_tags(AppState& st, Args args) {
  const auto id = args.req<std::string>("id");
  auto tags = args.req<std::vector<std::string>>("tags");
  co_return null_or_error(co_await edit_media(st, id, [&](MediaItem& m) { m.tags = tags; }));
}

rt::Task<Reply> set_thumbnail(AppState& st, Args args) {
  const auto id = args.req<std::string>("id");
  auto path = args.req<std::string>("path");
  co_return null_or_error(co_await edit_media(st, id, [&](MediaItem& m) { m.thumbnail_path = path; }));
}

rt::Task<Reply> reset_thumbnail(AppState& st, Args args) {
  const auto id = args.req<std::string>("id");
  co_return null_or_error(co_await edit_media(st, id, [&](MediaItem& m) { m.thumbnail_path.reset(); }));
}

rt::Task<Reply> remove_media(AppState& st, Args args) {
  const auto id = args.req<std::string>("id");
  // The peaks go first, before the library is looked at, so an unknown id loses its
  // leftover cache file too. The two locks are never held together.
  auto settings = co_await st.settings->lock();
  const std::string proxy_folder = settings->proxy_media_path;
  settings.unlock();
  if (is_plain_file_name(id)) {
    // A missing file is the usual case and no failure worth a word.
    (void)::unlink(prep::peaks_cache_path(proxy_folder, id).c_str());
  }
  co_return null_or_error(co_await edit_library(st, [&](State& s) -> Status {
    remove_media_from(s, id);
    return {};
  }));
}

}  // namespace vorn::library
