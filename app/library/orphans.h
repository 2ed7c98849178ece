#pragma once
// Files in the three media folders that no clip in use needs, and items that are in no
// scene: counted by scan_orphans, deleted and removed by cleanup_orphans.
//
// What is in use is decided by scene membership: an id listed by any scene. Only files this
// program wrote are ever listed: proxies, peaks and thumbnails named after a media id (or a
// proxy an item records), downloads the download job fetched and yt-dlp's partial files.
// Never listed (same device and inode, or same text): a file that an in-scene item records
// as its local file, proxy or thumbnail; a file the operator added (an item's own source),
// wherever it lies; work still in progress (see scan_orphan_files).
#include <cstdint>
#include <string>
#include <vector>

#include "model/command.h"
#include "model/records.h"

namespace vorn::library {

struct OrphanFolders {
  std::string proxies;     // proxy_media_path: proxies and waveform peaks
  std::string thumbnails;  // thumbnail_cache_path
  std::string downloads;   // download_path
};

// Full paths, each list in the order its folder listing gave.
struct OrphanFiles {
  std::vector<std::string> proxies;     // {id}_proxy.mp4|m4a or recorded proxies, not in use
  std::vector<std::string> peaks;       // {id}.peaks.bin of ids in no scene
  std::vector<std::string> thumbnails;  // {id}.jpg of ids in no scene
  std::vector<std::string> downloads;   // fetched files of items in no scene, then *.part
};

struct LibraryScan {
  std::uint64_t scene_count = 0;
  std::uint64_t pool_item_count = 0;
  std::uint64_t items_in_scenes = 0;
  std::uint64_t items_not_in_scenes = 0;
  std::uint64_t orphan_proxy_count = 0;
  std::uint64_t orphan_peak_count = 0;
  std::uint64_t orphan_thumb_count = 0;
  std::uint64_t orphan_download_count = 0;
};

struct CleanupResult {
  std::uint64_t files_removed = 0;
  std::uint64_t items_removed = 0;
};

// Lists the top level of each folder (a folder that cannot be read lists nothing; an
// entry is a regular file after following links). Changes nothing. Spared as work in
// progress: "{id}_proxy.mp4|m4a" of an in-scene item whose proxy is being made, and every
// *.part while `download_running`. A fetched file counts as a download only when its
// canonical path lies inside the canonical download folder.
OrphanFiles scan_orphan_files(const State& state, const OrphanFolders& folders, bool download_running);

// The counts of the library and of `files`.
LibraryScan library_scan(const State& state, const OrphanFiles& files);

// Unlinks every listed file (a symbolic link goes, never its target); the number that went.
std::uint64_t delete_orphan_files(const OrphanFiles& files);

// Takes every item that no scene lists out of the pool, the others kept in order.
std::uint64_t remove_pool_only_items(State& state);

void write_value(json::Writer& w, const LibraryScan& scan);
void write_value(json::Writer& w, const CleanupResult& result);

rt::Task<Reply> scan_orphans(AppState& st, Args args);
rt::Task<Reply> cleanup_orphans(AppState& st, Args args);

}  // namespace vorn::library
