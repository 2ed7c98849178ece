#include "library/unplayable.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>

#include "engine/media_check.h"
#include "model/notify.h"
#include "prep/job_steps.h"

namespace vorn::library {
namespace {
std::mutex check_mu;
PlayableCheck check_fn;

PlayableCheck installed_check() {
  std::lock_guard lock(check_mu);
  return check_fn;
}

// Which file a path names and how it last changed: a file rewritten in place has a new size
// or change time, one put in its place by a rename a new inode.
struct FileStamp {
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtime, ctime;
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

std::optional<FileStamp> stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// Files the real check found playable, as they were when it looked. Firing one of them
// again costs a stat instead of an open and a decode on the blocking pool, which on a busy
// machine was most of the time a fire took to reach the outputs. Bounded: a library far
// larger than a show starts over rather than grow.
constexpr size_t kRememberedFiles = 4096;
std::mutex known_mu;
std::map<std::string, FileStamp> known_playable;

bool still_playable(const std::string& path, const FileStamp& now) {
  std::lock_guard lock(known_mu);
  auto it = known_playable.find(path);
  return it != known_playable.end() && it->second == now;
}

void remember(const std::string& path, std::optional<FileStamp> stamp, bool playable) {
  std::lock_guard lock(known_mu);
  if (!playable || !stamp) {
    known_playable.erase(path);
    return;
  }
  if (known_playable.size() >= kRememberedFiles) known_playable.clear();
  known_playable.insert_or_assign(path, *stamp);
}

}  // namespace

void set_playable_check(PlayableCheck check) {
  std::lock_guard lock(check_mu);
  check_fn = std::move(check);
}

rt::Task<Status> tell_if_unplayable(AppState& st, std::string path) {
  PlayableCheck installed = installed_check();
  // Taken before the check, so a file that changes while it is looked at is looked at again.
  const std::optional<FileStamp> stamp = installed ? std::nullopt : stamp_of(path);
  if (stamp && still_playable(path, *stamp)) co_return Status{};
  auto check = [path, fn = installed ? installed : PlayableCheck(engine::check_playable)] {
    return fn(path);
  };  // named: see rt::run_blocking
  Status playable = co_await rt::run_blocking(std::move(check));
  if (!installed) remember(path, stamp, static_cast<bool>(playable));
  if (playable) co_return playable;
  std::string message = engine::unplayable_message(path, playable.error());
  emit_notify(st.app_shell, engine::kUnplayableNoticeSource, prep::kErrorSeverity, message);
  co_return Error(std::move(message));
}

}  // namespace vorn::library
