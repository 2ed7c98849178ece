#include "kvq/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace vorn::kvq {
namespace {

std::shared_ptr<spdlog::logger> make_silent() {
  // A logger without sinks formats nothing and writes nothing.
  return std::make_shared<spdlog::logger>("vorn_kvq");
}

// A plain lock rather than std::atomic<std::shared_ptr>: libstdc++ 12 builds that one on a
// lock bit ThreadSanitizer cannot see, and a log call can afford one uncontended lock.
struct Cell {
  std::mutex mu;
  std::shared_ptr<spdlog::logger> logger = make_silent();
};

// Never destroyed: a sender's control thread may still log while the process runs its exit
// handlers.
Cell& current() {
  static Cell* cell = new Cell;
  return *cell;
}

}  // namespace

void set_logger(std::shared_ptr<spdlog::logger> logger) {
  auto next = logger ? std::move(logger) : make_silent();
  Cell& c = current();
  std::lock_guard lock(c.mu);
  c.logger.swap(next);  // the old one is released after the lock, outside it
}

std::shared_ptr<spdlog::logger> logger() {
  Cell& c = current();
  std::lock_guard lock(c.mu);
  return c.logger;
}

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
