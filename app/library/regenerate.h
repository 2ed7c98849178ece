#pragma once
// Restarting one item's preparation on the operator's request: its thumbnail (again, or from
// a chosen time), its proxy, or the download of its link. Each command checks the item,
// picks what to work on and starts the job; the job records and announces the result.
#include <optional>
#include <string>
#include <string_view>

#include "model/command.h"
#include "model/records.h"

namespace vorn::library {

inline constexpr std::string_view kNoLocalFile = "no local file";
// One proxy job and one download per item: a second request while one runs is refused with
// these (two of either would write one file). Thumbnail requests take turns instead.
inline constexpr std::string_view kProxyBusy = "a proxy is already being made for this item";
inline constexpr std::string_view kDownloadBusy = "a download is already running for this item";

// The file a thumbnail is made from. A regenerated thumbnail of a local audio item comes
// from its own file (the cover art lives there), anything else from the proxy first; a
// thumbnail at a chosen time always prefers the proxy. None when the item has neither file.
std::optional<std::string> thumbnail_source(const MediaItem& item, bool at_time);

rt::Task<Reply> regenerate_thumbnail(AppState& st, Args args);
rt::Task<Reply> generate_thumbnail_at(AppState& st, Args args);
rt::Task<Reply> regenerate_proxy(AppState& st, Args args);
rt::Task<Reply> retry_download(AppState& st, Args args);

}  // namespace vorn::library
