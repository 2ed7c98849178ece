#pragma once
// The process-wide registry of background jobs (downloads, metadata, proxies, thumbnails)
// and the lock files that tell a later start whether a job's child still runs.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>

#include "core/async_mutex.h"
#include "core/runtime.h"

namespace vorn::prep {

enum class JobKind { Proxy, Download, Thumb };

// The word used in lock-file names: "proxy", "download", "thumb".
const char* job_kind_word(JobKind kind);

// Starts `job` as a task and registers it under a new id (1, 2, ... per process).
// The entry goes when the task ends, however it ends; a job cancelled before it first runs
// never runs its body. Dropping the job's work kills its children (their Child owners).
void start_job(std::string label, JobKind kind, rt::Task<void> job);
inline void spawn_download_job(std::string label, rt::Task<void> job) {
  start_job(std::move(label), JobKind::Download, std::move(job));
}
inline void spawn_proxy_job(std::string label, rt::Task<void> job) {
  start_job(std::move(label), JobKind::Proxy, std::move(job));
}
// As start_job, unless a job of the same label and kind is registered: then `job` is
// dropped unstarted and the answer is false. The test and the entry are one step.
bool start_job_if_idle(std::string label, JobKind kind, rt::Task<void> job);
bool job_running(const std::string& label, JobKind kind);

// One maker at a time of an item's derived file of one kind (its proxy, its thumbnail),
// whichever job asks: the second waits for the first to finish. Cancellable while waiting.
rt::Task<AsyncMutex::Guard> claim_item_file(const std::string& media_id, JobKind kind);

size_t running_job_count();
// The entries of one kind (orphan cleanup spares partial downloads while any download runs).
size_t running_job_count(JobKind kind);
// Request cancellation; both return at once (entries go when the tasks have stopped).
void cancel_all_jobs();
void cancel_jobs_for_media(const std::string& media_id);

// Polls running_job_count up to `polls` times, `interval` apart, until none is left.
rt::Task<void> wait_jobs_gone(int polls = 40, std::chrono::milliseconds interval = std::chrono::milliseconds(25));

// A media id as one file-name piece of ours: "/" and NUL flattened to "_".
std::string file_safe_id(std::string_view media_id);

// "{TMPDIR}/vorn-cart-job-{id}-{kind}.lock" (TMPDIR unset: /tmp).
std::string job_lock_path(const std::string& media_id, JobKind kind);
// Writes the child's pid (digits only); errors are ignored. Returns the path.
std::string write_job_lock(const std::string& media_id, JobKind kind, uint32_t pid);
// Whether the lock names a live process; a stale or malformed lock is deleted.
bool job_lock_alive(const std::string& media_id, JobKind kind);
void remove_job_lock(const std::string& path);

// A written lock file, removed when the owner goes (the child's part is over, or the job
// was cancelled or dropped while the child ran).
class JobLockFile {
 public:
  JobLockFile() = default;
  JobLockFile(const std::string& media_id, JobKind kind, uint32_t pid) : path_(write_job_lock(media_id, kind, pid)) {}
  JobLockFile(JobLockFile&& o) noexcept : path_(std::exchange(o.path_, std::string())) {}
  JobLockFile& operator=(JobLockFile&& o) noexcept {
    if (this != &o) {
      release();
      path_ = std::exchange(o.path_, std::string());
    }
    return *this;
  }
  ~JobLockFile() { release(); }
  void release() {
    if (!path_.empty()) remove_job_lock(path_);
    path_.clear();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vorn::prep
