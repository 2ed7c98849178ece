#pragma once
// Where the external programs (ffmpeg, ffprobe, yt-dlp) are found, and the small rules every
// caller of them shares. A distribution may ship its own copies beside the executable; those
// win over the ones installed on the machine.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vorn {

// The program to start for `name`: the file beside the running executable when anything
// exists there under that name, else the bare name for the system to resolve through PATH.
std::string tool_path(std::string_view name);

// The full path of `name` for display and for handing to another tool: the regular file
// beside the executable, else the first regular file along PATH (an empty PATH entry is the
// working folder), else nothing.
std::optional<std::string> find_tool(std::string_view name);

// An input path as one command-line argument of ffmpeg/ffprobe. A path that is not absolute
// gets the "file:" protocol so a name like "-x" or "http:a" is never read as an option or URL.
std::string tool_input_arg(std::string_view path);

// The operating system's text of a failed child start (the innermost cause).
const std::string& system_text(const Error& e);

// The error of an ffmpeg child that could not be started: "ffmpeg spawn: {}".
Error ffmpeg_spawn_error(const Error& e);

// The last line of a tool's error output that is not blank, trimmed, or "(no output)".
std::string last_error_line(std::string_view err_output);

}  // namespace vorn
