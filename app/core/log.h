#pragma once
// The program's one log facility: named loggers per target (vorn_ziru, vorn_ziru::ndi,
// vorn_kvq, ...) that all write through a single file sink. Before the file is open,
// records go nowhere.
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace vorn::log {

// Opens `path` for appending (creating it, never truncating) and makes it the sink of
// every logger. Returns false with errno set when the file cannot be opened.
// A second call keeps the first sink.
bool install_file_sink(const std::string& path);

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
