#pragma once
// Whether a file can be played at all: it is there, it is a file with something in it, a
// container FFmpeg can read, and its picture (or, without one, its sound) decodes. Asked
// before a clip goes anywhere near the air, so a bad file is told to the operator instead
// of ending in silence on the output.
#include <string>
#include <string_view>

#include "core/error.h"

namespace vorn::engine {

// The error's text says why, in the operator's words ("No such file or directory", "the
// file is empty", "Invalid data found when processing input", ...). Blocking; never hangs
// on a special file (a FIFO is refused, not opened). A file is opened and decoded once: its
// verdict is kept under its path, device, inode, size and modification time, so asking
// again (each fire) costs one stat until the file changes.
Status check_playable(const std::string& path);

// The operator's notice for a file that cannot play, wherever that is found (when it is
// added, fired, or fails while it plays): "vorn-notify" from this source, severity error,
// with the message "Cannot play {path}: {why}".
inline constexpr std::string_view kUnplayableNoticeSource = "Media";
inline constexpr std::string_view kUnplayableNoticeSeverity = "error";
std::string unplayable_message(std::string_view path, const Error& why);

}  // namespace vorn::engine
