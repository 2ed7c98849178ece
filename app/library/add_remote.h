#pragma once
// Turning a pasted or dropped link into a media item: the item exists at once (named after
// the link, download pending) and its download job fetches and prepares the file.
#include <string>
#include <string_view>

#include "model/command.h"
#include "model/records.h"

namespace vorn::library {

// you_tube when the link's text holds the first video site's main or short-link host name,
// else vimeo when it holds the second site's, else remote_video. Exact letter case, anywhere
// in the text (a host named in a query counts too).
MediaKind remote_media_kind(std::string_view url);
// A new item for a link: name and source the link text, download_progress 0.0, available.
MediaItem new_remote_item(const std::string& url);

rt::Task<Reply> add_remote_media(AppState& st, Args args);

}  // namespace vorn::library
