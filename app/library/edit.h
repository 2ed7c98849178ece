#pragma once
// Editing one media item (name, tags, thumbnail) and taking an item out of the library.
// No job is started or cancelled and no event is emitted.
#include <string_view>

#include "model/command.h"
#include "model/records.h"

namespace vorn::library {

// Whether `id` can stand as one file-name component inside a folder: not empty, not "."
// or "..", no '/' and no NUL. An id that is not would let a caller's text decide which
// file outside that folder is deleted.
bool is_plain_file_name(std::string_view id);

// Every item with `id` leaves the pool and every occurrence leaves every scene; the
// active scene is left alone.
void remove_media_from(State& state, std::string_view id);

rt::Task<Reply> rename_media(AppState& st, Args args);
rt::Task<Reply> update_tags(AppState& st, Args args);
rt::Task<Reply> set_thumbnail(AppState& st, Args args);
rt::Task<Reply> reset_thumbnail(AppState& st, Args args);
rt::Task<Reply> remove_media(AppState& st, Args args);

}  // namespace vorn::library
