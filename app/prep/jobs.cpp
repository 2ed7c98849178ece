#include "prep/jobs.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/log.h"
#include "core/text.h"

namespace vorn::prep {
namespace asio = boost::asio;

namespace {

// Cancellation of one job. The signal is only touched on the job's strand, where its task
// runs, so a request from any thread is posted there.
struct JobHandle {
  explicit JobHandle(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> cancelled{false};

  void request_cancel(const std::shared_ptr<JobHandle>& self) {
    if (cancelled.exchange(true)) return;
    asio::post(strand, [self] { self->signal.emit(asio::cancellation_type::terminal); });
  }
};

struct JobEntry {
  std::string label;
  JobKind kind;
  std::shared_ptr<JobHandle> handle;
};

struct Registry {
  std::mutex mu;
  std::map<uint64_t, JobEntry> jobs;
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

std::atomic<uint64_t> next_job_id{1};

// Removes the job's entry however its task ends, including when the frame is destroyed
// without ever running.
struct EntryRemover {
  uint64_t id;
  ~EntryRemover() {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.jobs.erase(id);
  }
};

rt::Task<void> job_wrapper(uint64_t id, std::shared_ptr<JobHandle> handle, rt::Task<void> work) {
  EntryRemover remover{id};
  if (handle->cancelled.load()) co_return;  // cancelled before it first ran
  std::exception_ptr failure;
  try {
    co_await std::move(work);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !handle->cancelled.load()) log_escaped(failure, std::source_location::current());
}

std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

// Media ids come from the library; one that could leave its folder is flattened.
std::string file_safe_id(std::string_view media_id) {
  std::string out(media_id);
  for (char& c : out)
    if (c == '/' || c == '\0') c = '_';
  return out;
}

const char* job_kind_word(JobKind kind) {
  switch (kind) {
    case JobKind::Proxy: return "proxy";
    case JobKind::Download: return "download";
    case JobKind::Thumb: return "thumb";
  }
  return "proxy";
}

namespace {

// Enters the job under a new id; none when `only_if_idle` and one of the same label and kind
// is registered. Entered before the task exists, so it cannot remove its entry first. The
// lock is not held across the spawn: called on a worker, the spawn runs the job at once up
// to its first wait, and a job that ends before any wait removes its entry right there.
std::optional<std::pair<uint64_t, std::shared_ptr<JobHandle>>> enter_job(std::string label, JobKind kind,
                                                                         bool only_if_idle) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (only_if_idle)
    for (const auto& [id, e] : r.jobs)
      if (e.kind == kind && e.label == label) return std::nullopt;
  uint64_t id = next_job_id.fetch_add(1);
  auto handle = std::make_shared<JobHandle>(asio::make_strand(rt::io()));
  r.jobs.emplace(id, JobEntry{std::move(label), kind, handle});
  return std::pair{id, handle};
}

void spawn_entered(uint64_t id, std::shared_ptr<JobHandle> handle, rt::Task<void> job) {
  asio::co_spawn(handle->strand, job_wrapper(id, handle, std::move(job)),
                 // The completion keeps the signal alive: the runtime clears the slot after the
                 // task's frame (and its reference) is gone.
                 asio::bind_cancellation_slot(handle->signal.slot(), [handle](std::exception_ptr) {}));
}

struct ClaimTable {
  std::mutex mu;
  std::map<std::string, AsyncMutex> files;
};

ClaimTable& claims() {
  static auto* t = new ClaimTable();
  return *t;
}

}  // namespace

void start_job(std::string label, JobKind kind, rt::Task<void> job) {
  rt::start();
  auto entered = enter_job(std::move(label), kind, false);
  spawn_entered(entered->first, std::move(entered->second), std::move(job));
}

bool start_job_if_idle(std::string label, JobKind kind, rt::Task<void> job) {
  rt::start();
  auto entered = enter_job(std::move(label), kind, true);
  if (!entered) return false;
  spawn_entered(entered->first, std::move(entered->second), std::move(job));
  return true;
}

bool job_running(const std::string& label, JobKind kind) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (const auto& [id, e] : r.jobs)
    if (e.kind == kind && e.label == label) return true;
  return false;
}

rt::Task<AsyncMutex::Guard> claim_item_file(const std::string& media_id, JobKind kind) {
  AsyncMutex file;  // shares its state with the table's entry, which lives as long as the process
  {
    auto& t = claims();
    std::lock_guard lock(t.mu);
    file = t.files[media_id + '\0' + job_kind_word(kind)];
  }
  co_return co_await file.lock();
}

size_t running_job_count() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.jobs.size();
}

size_t running_job_count(JobKind kind) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  size_t n = 0;
  for (const auto& [id, e] : r.jobs) n += e.kind == kind ? 1 : 0;
  return n;
}

void cancel_all_jobs() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (auto& [id, e] : r.jobs) e.handle->request_cancel(e.handle);
}

void cancel_jobs_for_media(const std::string& media_id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (auto& [id, e] : r.jobs)
    if (e.label == media_id) e.handle->request_cancel(e.handle);
}

rt::Task<void> wait_jobs_gone(int polls, std::chrono::milliseconds interval) {
  for (int i = 0; i < polls; ++i) {
    if (running_job_count() == 0) co_return;
    co_await rt::sleep_for(interval);
  }
}

std::string job_lock_path(const std::string& media_id, JobKind kind) {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = tmp ? tmp : "/tmp";
  std::string name = fmt::format("vorn-cart-job-{}-{}.lock", file_safe_id(media_id), job_kind_word(kind));
  if (folder.empty()) return name;
  if (folder.back() != '/') folder += '/';
  return folder + name;
}

std::string write_job_lock(const std::string& media_id, JobKind kind, uint32_t pid) {
  std::string path = job_lock_path(media_id, kind);
  // The folder is shared and the name predictable: never write through whatever sits there.
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    std::string digits = std::to_string(pid);
    ssize_t n = ::write(fd, digits.data(), digits.size());
    (void)n;
    ::close(fd);
  }
  return path;
}

void remove_job_lock(const std::string& path) { ::unlink(path.c_str()); }

bool job_lock_alive(const std::string& media_id, JobKind kind) {
  std::string path = job_lock_path(media_id, kind);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::string text;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return false;  // unreadable (a folder, ...): left alone
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > 4096) break;  // no pid is this long; it will not parse
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return false;
  auto pid = parse_u32(trim_unicode_space(text));
  // 0 and ids beyond pid_t would name process groups (or every process) to kill(2).
  if (!pid || *pid == 0 || *pid > static_cast<uint32_t>(INT_MAX)) {
    ::unlink(path.c_str());
    return false;
  }
  if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno == EPERM) return true;
  ::unlink(path.c_str());
  return false;
}

}  // namespace vorn::prep
