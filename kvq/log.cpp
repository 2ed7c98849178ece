#include "kvq/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vorn::kvq {
namespace {

std::shared_ptr<spdlog::logger> make_silent() {
  // A logger without sinks formats nothing and writes nothing.
  return std::make_shared<spdlog::logger>("vorn_kvq");
}

std::atomic<std::shared_ptr<spdlog::logger>>& current() {
  static std::atomic<std::shared_ptr<spdlog::logger>> cell{make_silent()};
  return cell;
}

}  // namespace

void set_logger(std::shared_ptr<spdlog::logger> logger) {
  current().store(logger ? std::move(logger) : make_silent());
}

std::shared_ptr<spdlog::logger> logger() { return current().load(); }

void stderr_line(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace vorn::kvq
