#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include <spdlog/details/null_mutex.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "core/regular_file.h"

namespace vorn::log {
namespace {

// Writes each formatted record with one write(2) on an O_APPEND descriptor: nothing is
// buffered, and lines from several threads (or processes) never interleave.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AppendFileSink(int fd) : fd_(fd) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    const char* p = buf.data();
    size_t left = buf.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a lost record is never reported to the caller
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  void flush_() override { ::fdatasync(fd_); }

 private:
  int fd_;
};

class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::critical:
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::warn: name = "WARN"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      default: name = "TRACE"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

struct Registry {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::sink> sink;  // null until the file is open
  // Every logger's one sink, for its whole life: a logger's own list of sinks may not change
  // while another thread writes through it, this one's may (under its lock).
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fan = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static auto* r = new Registry();  // never destroyed: records may come during exit
  return *r;
}

void configure(spdlog::logger& l) {
  l.set_level(spdlog::level::info);
  l.flush_on(spdlog::level::off);
  l.set_error_handler([](const std::string&) {});
}

}  // namespace

void install_descriptor_sink(int fd) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (r.sink) {
    ::close(fd);
    return;
  }
  auto sink = std::make_shared<AppendFileSink>(fd);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelNameFlag>('*').set_pattern("%H:%M:%S [%*] %v");
  sink->set_formatter(std::move(formatter));
  sink->set_level(spdlog::level::info);
  r.sink = sink;
  r.fan->add_sink(sink);
}

Status install_file_sink(const std::string& path) {
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    if (r.sink) return {};
  }
  auto fd = open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!fd) return std::move(fd).error();
  struct stat st {};
  if (::fstat(*fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    (void)::fchmod(*fd, st.st_mode & 0700);
  install_descriptor_sink(*fd);
  return {};
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto l = std::make_shared<spdlog::logger>(std::string(target), r.fan);
  configure(*l);
  r.loggers.emplace(std::string(target), l);
  return l;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) { registry().fan->add_sink(std::move(sink)); }

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().fan->remove_sink(sink); }

void flush() {
  auto& r = registry();
  std::shared_ptr<spdlog::sinks::sink> sink;
  {
    std::lock_guard lock(r.mu);
    sink = r.sink;
  }
  if (sink) sink->flush();
}

}  // namespace vorn::log
