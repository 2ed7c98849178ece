#pragma once
// The link library's own logging hook. Records go to a logger the application hands in
// (its "vorn_kvq" logger); until then they are dropped. The ring's "[KVQ-SHM]" lines do not
// go through here: they are written to standard error, one whole line per write.
#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace vorn::kvq {

// Replaces the logger every later record goes to; nullptr restores the silent default.
void set_logger(std::shared_ptr<spdlog::logger> logger);

// The current logger (never null). Cheap enough for the control thread's records.
std::shared_ptr<spdlog::logger> logger();

// Writes one line to standard error with a single write(2), so lines of several threads
// or processes never interleave. `line` should end with '\n'.
void stderr_line(std::string_view line);

}  // namespace vorn::kvq
