#include "library/orphans.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "library/mutation.h"
#include "prep/jobs.h"
#include "prep/job_steps.h"

namespace vorn::library {

namespace {

using IdSet = std::unordered_set<std::string_view>;

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};
struct FileIdHash {
  std::size_t operator()(const FileId& f) const noexcept {
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(f.ino) * 31 + static_cast<std::uint64_t>(f.dev));
  }
};

// The file behind `path` after following links, when it is a regular file.
std::optional<FileId> regular_file(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return std::nullopt;
  return FileId{sb.st_dev, sb.st_ino};
}

// The text after the last dot, unless that dot starts the name; none without one.
std::optional<std::string_view> extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string join(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

bool is_link_kind(MediaKind kind) {
  return kind == MediaKind::you_tube || kind == MediaKind::vimeo || kind == MediaKind::remote_video;
}

// Whether the item's file is one the download job fetched: a link's, also once the link
// turned out to be sound alone (the item is then local_audio, its source still the link).
// A file the operator added is its own source.
bool downloaded(const MediaItem& item) {
  return item.local_path && *item.local_path != item.source &&
         (is_link_kind(item.kind) || item.kind == MediaKind::local_audio);
}

// The text of a media id as the library makes them: a version-4 UUID, hyphenated.
bool uuid_form(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

IdSet in_scene_ids(const State& state) {
  IdSet ids;
  for (const auto& scene : state.scenes) ids.insert(scene.media_ids.begin(), scene.media_ids.end());
  return ids;
}

// The files a clip in use records. Two written forms of one file (a folder setting with a
// trailing slash, a link) are the same file by device and inode.
class InUse {
 public:
  void add(const std::optional<std::string>& path) {
    if (!path) return;
    texts_.insert(*path);
    if (auto id = regular_file(*path)) files_.insert(*id);
  }
  bool contains(const std::string& path, const FileId& id) const {
    return texts_.contains(path) || files_.contains(id);
  }

 private:
  std::unordered_set<std::string_view> texts_;
  std::unordered_set<FileId, FileIdHash> files_;
};

// Every regular file at the top level of `folder` that `wanted(name)` picks, with its full
// path and identity. A folder that cannot be opened lists nothing; a read error ends it.
template <class Wanted, class Found>
void list_folder(const std::string& folder, Wanted wanted, Found found) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !wanted(name)) continue;
    std::string path = join(folder, name);
    if (auto id = regular_file(path)) found(std::move(path), name, *id);
  }
  ::closedir(dir);
}

std::optional<std::string> canonical(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out = resolved;
  std::free(resolved);
  return out;
}

// Whether canonical `path` lies below canonical `folder`.
bool inside(const std::string& path, const std::string& folder) {
  if (folder == "/") return path.size() > 1;
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

OrphanFiles scan_orphan_files(const State& state, const OrphanFolders& folders, bool download_running) {
  const IdSet in_scene = in_scene_ids(state);
  // Kept whatever their names say: the files of clips in use, and every file the operator
  // added (an item's own source), in or out of a scene, wherever it lies.
  InUse in_use;
  // The ids whose derived files ours are: the pool's, and any id of the library's own form
  // (a removed item's). A file named otherwise was not written by us.
  IdSet ours;
  // Proxies recorded by items: ours by provenance, whatever name an older naming gave them.
  std::unordered_set<std::string_view> recorded_proxies;
  std::unordered_set<std::string> proxies_in_making;
  for (const auto& item : state.media) {
    ours.insert(item.id);
    if (item.proxy_path) recorded_proxies.insert(*item.proxy_path);
    if (!downloaded(item)) {
      in_use.add(item.local_path);
      in_use.add(item.source);
    }
    if (!in_scene.contains(item.id)) continue;
    in_use.add(item.local_path);
    in_use.add(item.proxy_path);
    in_use.add(item.thumbnail_path);
    if (item.proxying) {
      proxies_in_making.insert(item.id + "_proxy.mp4");
      proxies_in_making.insert(item.id + "_proxy.m4a");
    }
  }
  auto our_id = [&](std::string_view id) { return ours.contains(id) || uuid_form(id); };
  auto our_proxy = [&](const std::string& path, std::string_view name) {
    if (recorded_proxies.contains(path)) return true;
    for (std::string_view suffix : {"_proxy.mp4", "_proxy.m4a"})
      if (name.ends_with(suffix)) return our_id(name.substr(0, name.size() - suffix.size()));
    return false;
  };

  OrphanFiles out;
  list_folder(
      folders.proxies,
      [](std::string_view name) {
        const auto ext = extension(name);
        return ext && (*ext == "mp4" || *ext == "m4a" || *ext == "bin");
      },
      [&](std::string path, std::string_view name, const FileId& id) {
        if (in_use.contains(path, id)) return;
        const auto ext = *extension(name);
        if (ext != "bin") {
          if (our_proxy(path, name) && !proxies_in_making.contains(std::string(name)))
            out.proxies.push_back(std::move(path));
          return;
        }
        constexpr std::string_view kPeaks = ".peaks.bin";
        if (!name.ends_with(kPeaks)) return;
        const std::string_view owner = name.substr(0, name.size() - kPeaks.size());
        if (our_id(owner) && !in_scene.contains(owner)) out.peaks.push_back(std::move(path));
      });

  list_folder(
      folders.thumbnails, [](std::string_view name) { return extension(name) == "jpg"; },
      [&](std::string path, std::string_view name, const FileId& id) {
        if (in_use.contains(path, id)) return;
        const std::string_view owner = name.substr(0, name.size() - 4);
        if (our_id(owner) && !in_scene.contains(owner)) out.thumbnails.push_back(std::move(path));
      });

  // Downloads: only what yt-dlp fetched, and only what truly lies inside the download
  // folder: "..", a linked sub-folder or a path that cannot be resolved never reaches a file
  // elsewhere.
  std::unordered_set<FileId, FileIdHash> listed;
  auto take_download = [&](std::string path, const FileId& id) {
    if (in_use.contains(path, id) || !listed.insert(id).second) return;
    out.downloads.push_back(std::move(path));
  };
  if (const auto folder = canonical(folders.downloads)) {
    for (const auto& item : state.media) {
      if (in_scene.contains(item.id) || !downloaded(item)) continue;
      const auto real = canonical(*item.local_path);
      if (!real || !inside(*real, *folder)) continue;
      // The recorded text may pass through links; the canonical path is the file itself.
      if (auto id = regular_file(*real)) take_download(*real, *id);
    }
  }
  // A partial download belongs to a job that may still be writing it.
  if (!download_running) {
    list_folder(
        folders.downloads, [](std::string_view name) { return extension(name) == "part"; },
        [&](std::string path, std::string_view, const FileId& id) { take_download(std::move(path), id); });
  }
  return out;
}

LibraryScan library_scan(const State& state, const OrphanFiles& files) {
  const IdSet in_scene = in_scene_ids(state);
  LibraryScan scan;
  scan.scene_count = state.scenes.size();
  scan.pool_item_count = state.media.size();
  scan.items_in_scenes = static_cast<std::uint64_t>(
      std::count_if(state.media.begin(), state.media.end(), [&](const MediaItem& m) { return in_scene.contains(m.id); }));
  scan.items_not_in_scenes = scan.pool_item_count - scan.items_in_scenes;
  scan.orphan_proxy_count = files.proxies.size();
  scan.orphan_peak_count = files.peaks.size();
  scan.orphan_thumb_count = files.thumbnails.size();
  scan.orphan_download_count = files.downloads.size();
  return scan;
}

std::uint64_t delete_orphan_files(const OrphanFiles& files) {
  std::uint64_t removed = 0;
  for (const auto* list : {&files.proxies, &files.peaks, &files.thumbnails, &files.downloads}) {
    // Gone meanwhile or not ours to delete: skipped without a word.
    for (const auto& path : *list) removed += ::unlink(path.c_str()) == 0 ? 1 : 0;
  }
  return removed;
}

std::uint64_t remove_pool_only_items(State& state) {
  const IdSet in_scene = in_scene_ids(state);
  return static_cast<std::uint64_t>(
      std::erase_if(state.media, [&](const MediaItem& m) { return !in_scene.contains(m.id); }));
}

void write_value(json::Writer& w, const LibraryScan& s) {
  w.begin_object();
  w.field("scene_count", s.scene_count);
  w.field("pool_item_count", s.pool_item_count);
  w.field("items_in_scenes", s.items_in_scenes);
  w.field("items_not_in_scenes", s.items_not_in_scenes);
  w.field("orphan_proxy_count", s.orphan_proxy_count);
  w.field("orphan_peak_count", s.orphan_peak_count);
  w.field("orphan_thumb_count", s.orphan_thumb_count);
  w.field("orphan_download_count", s.orphan_download_count);
  w.end_object();
}

void write_value(json::Writer& w, const CleanupResult& r) {
  w.begin_object();
  w.field("files_removed", r.files_removed);
  w.field("items_removed", r.items_removed);
  w.end_object();
}

namespace {

// The folders are copied before the library is locked: the two locks are never held together.
rt::Task<OrphanFolders> current_folders(AppState& st) {
  auto settings = co_await st.settings->lock();
  co_return OrphanFolders{settings->proxy_media_path, settings->thumbnail_cache_path, settings->download_path};
}

bool download_running() { return prep::running_job_count(prep::JobKind::Download) > 0; }

}  // namespace

rt::Task<Reply> scan_orphans(AppState& st, Args) {
  const OrphanFolders folders = co_await current_folders(st);
  auto lib = co_await st.library->lock();
  const State& state = *lib;
  auto scan = [&state, &folders] { return library_scan(state, scan_orphan_files(state, folders, download_running())); };
  const LibraryScan result = co_await rt::run_blocking(scan);
  co_return reply_value(result);
}

rt::Task<Reply> cleanup_orphans(AppState& st, Args) {
  const OrphanFolders folders = co_await current_folders(st);
  // Held through the deletions and the request for the write: no command sees a
  // half-cleaned library.
  auto lib = co_await st.library->lock();
  State& state = *lib;
  CleanupResult result;
  auto clean = [&state, &folders, &result] {
    result.files_removed = delete_orphan_files(scan_orphan_files(state, folders, download_running()));
    result.items_removed = remove_pool_only_items(state);
  };
  auto cleaning = rt::run_blocking(clean);
  co_await std::move(cleaning);
  const StateWrite write = request_state_write(state);
  lib.unlock();
  // The deleted files stay deleted and the items stay removed in memory when this fails.
  auto written = write.outcome();
  Status saved = co_await std::move(written);
  if (!saved) co_return std::move(saved).error();
  st.app_shell->emit(prep::kMediaUpdatedEvent, "\"\"");
  co_return reply_value(result);
}

}  // namespace vorn::library
