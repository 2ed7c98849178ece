#include "library/add_media.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>

#include "library/mutation.h"
#include "library/unplayable.h"
#include "prep/jobs.h"
#include "prep/metadata_job.h"
#include "model/state_file.h"

namespace vorn::library {

namespace {

constexpr std::string_view kUnknownName = "unknown";
constexpr std::array<std::string_view, 7> kAudioExtensions = {"mp3", "wav", "ogg", "aac", "m4a", "flac", "opus"};

// The last component that names something: separators repeated or trailing and "."
// components are skipped; nothing for a path of none, or one that ends in "..".
std::optional<std::string_view> final_component(std::string_view path) {
  std::optional<std::string_view> last;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (last == "..") return std::nullopt;
  return last;
}

// The final component's last dot, unless it is its first character (a hidden name).
std::optional<size_t> extension_dot(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return dot;
}

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

// Lower-casing beyond ASCII cannot make one of the audio extensions: no other code point
// lower-cases into an ASCII letter of them.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (is_ascii_upper(c)) c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool path_exists(const std::string& path) {
  // A path with a NUL byte names no file; handing it on would test a shorter path.
  if (path.find('\0') != std::string::npos) return false;
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0;
}

void insert_new(State& state, const MediaItem& item) {
  state.media.push_back(clone_media_item(item));
  if (Scene* scene = active_scene_mut(state)) scene->media_ids.push_back(item.id);
}

}  // namespace

rt::Task<Settings> settings_copy(AppState& st) {
  auto settings = co_await st.settings->lock();
  co_return clone_settings(*settings);
}

std::optional<MediaItem> place_existing(State& state, std::string_view source) {
  auto found = std::find_if(state.media.begin(), state.media.end(),
                            [&](const MediaItem& m) { return m.source == source; });
  if (found == state.media.end()) return std::nullopt;
  Scene* scene = active_scene_mut(state);
  if (scene && std::find(scene->media_ids.begin(), scene->media_ids.end(), found->id) == scene->media_ids.end())
    scene->media_ids.push_back(found->id);
  return clone_media_item(*found);
}

rt::Task<Result<AddedMedia>> add_media_item(AppState& st, std::string source, NewItemFn build) {
  {
    auto lib = co_await st.library->lock();
    if (auto existing = place_existing(*lib, source)) {
      const StateWrite write = request_library_write(st.library);
      lib.unlock();
      auto written = write.outcome();
      Status saved = co_await std::move(written);
      if (!saved) co_return std::move(saved).error();
      co_return AddedMedia{std::move(*existing), false};
    }
  }

  AddedMedia added{build(source), true};
  auto insert = [&](State& state) -> Status {
    // Another call may have added the same source while the library was free.
    if (auto existing = place_existing(state, source)) added = AddedMedia{std::move(*existing), false};
    else insert_new(state, added.item);
    return {};
  };
  Status saved = co_await edit_library(st, insert);
  if (!saved) co_return std::move(saved).error();
  co_return std::move(added);
}

std::string local_media_name(std::string_view path) {
  auto name = final_component(path);
  if (!name) return std::string(kUnknownName);
  auto dot = extension_dot(*name);
  return std::string(dot ? name->substr(0, *dot) : *name);
}

MediaKind local_media_kind(std::string_view path) {
  auto name = final_component(path);
  if (!name) return MediaKind::local_video;
  auto dot = extension_dot(*name);
  if (!dot) return MediaKind::local_video;
  const std::string ext = ascii_lower(name->substr(*dot + 1));
  const bool audio = std::find(kAudioExtensions.begin(), kAudioExtensions.end(), ext) != kAudioExtensions.end();
  return audio ? MediaKind::local_audio : MediaKind::local_video;
}

MediaItem new_local_item(const std::string& path) {
  MediaItem item;
  item.id = new_uuid();
  item.name = local_media_name(path);
  item.kind = local_media_kind(path);
  item.source = path;
  item.local_path = path;
  item.available = path_exists(path);
  return item;
}

rt::Task<Reply> add_local_media(AppState& st, Args args) {
  auto path = args.req<std::string>("path");
  Result<AddedMedia> added = co_await add_media_item(st, path, new_local_item);
  if (!added) co_return std::move(added).error();
  const MediaItem& item = added->item;
  if (added->created) {
    // The item stays either way: the file may be put right, or be a link still to come.
    auto told = tell_if_unplayable(st, path);
    (void)co_await std::move(told);
    const Settings settings = co_await settings_copy(st);
    prep::start_job(item.id, prep::JobKind::Proxy,
                    prep::metadata_discovery_job(*st.app_shell, st.library, prep::metadata_job_input(item.id, path, settings)));
  }
  co_return media_item_to_json(item);
}

}  // namespace vorn::library
