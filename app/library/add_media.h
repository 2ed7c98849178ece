#pragma once
// Turning a dropped file (or link) into a media item. One source makes one item: adding a
// source the library already holds only places that item in the active scene. A new item
// goes into the pool and the active scene and is saved; its command then starts the job
// that prepares it.
#include <optional>
#include <string>
#include <string_view>

#include "model/command.h"
#include "model/records.h"

namespace vorn::library {

// The item a command adds, and whether it is new (and so still needs its preparation job).
struct AddedMedia {
  MediaItem item;
  bool created = false;
};

// Builds the new item for a source; called outside the library lock (it may touch the disk).
using NewItemFn = MediaItem (*)(const std::string& source);

// The first item whose source equals `source` byte for byte, appended to the active scene
// when that scene does not list it yet; a copy of it, or nothing when no item has the source.
std::optional<MediaItem> place_existing(State& state, std::string_view source);

// The shared path of the adding commands. The library is held twice, never across `build`;
// the second hold looks for the source again, so two overlapping calls with one new source
// still make one item. Every outcome writes the state file; a failed write answers its plain
// text (the change stays in memory, and a new item gets no job).
rt::Task<Result<AddedMedia>> add_media_item(AppState& st, std::string source, NewItemFn build);

// The item's name: the stem of the path's final component ("archive.tar" of
// "archive.tar.flac", ".hidden" of ".hidden", "clip" of "clip."), "unknown" when the path
// names no file ("", "/", ".", a final "..").
std::string local_media_name(std::string_view path);
// local_audio for the extensions mp3, wav, ogg, aac, m4a, flac and opus in any letter case;
// local_video for anything else, no extension included.
MediaKind local_media_kind(std::string_view path);
// A new item for a local file: available when the path exists (a folder counts).
MediaItem new_local_item(const std::string& path);

// A copy of the live settings, for a job to start with (it never sees a later change).
rt::Task<Settings> settings_copy(AppState& st);

// A new item whose file cannot play is added all the same, and the operator is told why.
rt::Task<Reply> add_local_media(AppState& st, Args args);

}  // namespace vorn::library
