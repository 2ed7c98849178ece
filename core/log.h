#pragma once
// The program's one log facility: named loggers per target (vorn_ziru, vorn_ziru::ndi,
// vorn_kvq, ...) that all write through a single file sink. Before the file is open,
// records go nowhere.
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "core/error.h"

namespace vorn::log {

// Opens `path` for appending (creating it 0600, never truncating) and makes it the sink of
// every logger. Only a regular file is taken; a log of ours that others could read is
// made ours alone, since URLs and names of the show pass through it. Fails when the file
// cannot be opened or is no regular file. A second call keeps the first sink.
Status install_file_sink(const std::string& path);
// The same with an open descriptor that the sink takes over (test tools log to their
// standard error this way).
void install_descriptor_sink(int fd);

// The logger of one target. Cheap after the first call for a target.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// A further sink for the records of every logger, beside the file; it may be added and
// removed while other threads log. Once remove_sink returns, no record reaches it.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Flushes the file; used right before the process ends.
void flush();

}  // namespace vorn::log

namespace vorn {
// Shorthands for the most used targets.
inline spdlog::logger& app_log() {
  static auto l = log::get("vorn_ziru");
  return *l;
}
}  // namespace vorn
