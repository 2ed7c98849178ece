#include "model/state_file.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/regular_file.h"
#include "core/text.h"
#include "core/wait_list.h"

namespace vorn {

namespace {

constexpr std::string_view kStateFileName = "vorn-ziru.json";

Status write_state_text(const std::string& path, const std::string& text) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error::from_errno(ec.value()).context(fmt::format("creating {}", dir));
  }
  // An operator who made the state file a link to a file elsewhere keeps the link: the
  // file it points to is the one replaced.
  std::string target = path;
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    const auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (!ec) target = resolved.string();
  }
  return replace_file_atomically(target, text).context(fmt::format("writing {}", path));
}

}  // namespace

// Everyone waiting for one write.
struct StateWrite::Batch {
  std::mutex mu;
  std::condition_variable done;
  std::optional<Status> result;
  detail::WaitList waiters;

  void finish(Status st) {
    std::list<detail::WaitList::Entry> woken;
    {
      std::lock_guard lock(mu);
      result = std::move(st);
      woken = waiters.take_all();
    }
    done.notify_all();
    detail::WaitList::complete_all(woken);
  }
};

rt::Task<Status> StateWrite::outcome() const {
  auto batch = batch_;
  const std::shared_ptr<void> keep = batch;
  auto ready = [&] { return batch->result.has_value(); };
  auto ec = co_await batch->waiters.wait(batch->mu, keep, ready);
  if (ec) throw boost::system::system_error(ec);
  std::lock_guard lock(batch->mu);
  co_return *batch->result;
}

Status StateWrite::wait() const {
  std::unique_lock lock(batch_->mu);
  batch_->done.wait(lock, [&] { return batch_->result.has_value(); });
  return *batch_->result;
}

namespace {

using SharedLibrary = std::shared_ptr<AsyncLocked<State>>;

// What the file keeps of the library, for a caller that holds its lock: a copy without the
// waveform peaks (which the file never holds, and which would make the copy several times
// larger). The peaks are set aside while the copy is made and then put back.
std::shared_ptr<const State> stored_copy(State& state) {
  std::vector<std::optional<std::vector<float>>> peaks;
  peaks.reserve(state.media.size());
  for (MediaItem& m : state.media) peaks.push_back(std::exchange(m.waveform_peaks, std::nullopt));
  struct PutBack {
    State& state;
    std::vector<std::optional<std::vector<float>>>& peaks;
    ~PutBack() {
      for (size_t i = 0; i < peaks.size(); ++i) state.media[i].waveform_peaks = std::move(peaks[i]);
    }
  } put_back{state, peaks};
  return std::make_shared<const State>(state);
}

// The library's copy, taken where the library may be waited for: on the runtime. The lock is
// held only for the copy, so a fire or a stop behind a save never waits for its formatting.
rt::Task<void> library_copy(SharedLibrary library, std::shared_ptr<std::promise<std::shared_ptr<const State>>> out) {
  try {
    auto lib = co_await library->lock();
    out->set_value(stored_copy(*lib));
  } catch (...) {
    out->set_exception(std::current_exception());
  }
}

std::shared_ptr<const State> copy_of(const SharedLibrary& library) {
  auto out = std::make_shared<std::promise<std::shared_ptr<const State>>>();
  auto copy = out->get_future();
  rt::start();
  rt::spawn(library_copy(library, out));
  return copy.get();
}

// How far the writer's thread stands below the program's other threads.
constexpr int kWriterNiceSteps = 10;
constexpr int kLowestNice = 19;

void lower_own_priority() {
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, tid, std::min(nice + kWriterNiceSteps, kLowestNice));
}

class StateWriter {
 public:
  // What to write: a copy of the library taken by a caller that holds it, or the library
  // itself to copy when the write begins (newer than anything asked for before).
  struct Source {
    std::shared_ptr<const State> copy = nullptr;
    SharedLibrary library = nullptr;
  };
  StateWrite request(std::string path, Source source) {
    std::lock_guard lock(mu_);
    if (!thread_started_) {
      rt::spawn_thread("state-writer", [this] { run(); }).detach();
      thread_started_ = true;
    }
    // Keyed by path: a HOME changed between two requests must not drop the first file.
    Pending& p = pending_[path];
    // Requests come in the order of the library lock, so the last one decides: a copy is newer
    // than every change asked for before it, a library gives the newest copy.
    p.source = std::move(source);
    if (!p.batch) p.batch = std::make_shared<StateWrite::Batch>();
    auto batch = p.batch;
    wake_.notify_all();
    return StateWrite(std::move(batch));
  }

  void wait_idle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return pending_.empty() && !writing_; });
  }
  bool idle() {
    std::lock_guard lock(mu_);
    return pending_.empty() && !writing_;
  }

 private:
  struct Pending {
    Source source;
    std::shared_ptr<StateWrite::Batch> batch;
  };

  void run() {
    // A burst of edits during a fire would otherwise take processor time from the clip's
    // start (its first decode and keyframe encode); a write still ends as soon as the
    // processors are free, and every change is still answered once it is on disk.
    lower_own_priority();
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !pending_.empty(); });
      auto node = pending_.extract(pending_.begin());
      writing_ = true;
      lock.unlock();
      Status written = write_pending(node.key(), node.mapped());
      if (!written) app_log().warn("save state: {:#}", written.error());
      node.mapped().batch->finish(std::move(written));
      lock.lock();
      writing_ = false;
      if (pending_.empty()) idle_.notify_all();
    }
  }

  static Status write_pending(const std::string& path, Pending& p) {
    std::string text;
    try {
      // Formatted here, on the writer's own thread, never under the library lock.
      const auto copy = p.source.copy ? p.source.copy : copy_of(p.source.library);
      text = state_file_text(*copy);
    } catch (const std::exception& e) {
      return Error(e.what()).context(fmt::format("writing {}", path));
    }
    return write_state_text(path, text);
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::map<std::string, Pending> pending_;
  bool writing_ = false;
  bool thread_started_ = false;
};

StateWriter& state_writer() {
  static auto* writer = new StateWriter;  // its thread outlives every static destructor
  return *writer;
}

}  // namespace

std::string state_file_path() { return app_data_dir() + "/" + std::string(kStateFileName); }

std::string state_file_text(const State& state) {
  std::string out;
  out.reserve(128);
  json::Writer w(out, json::Style::pretty);
  write_state_without_peaks(w, state);
  return out;
}

StateWrite request_state_write(State& state) {
  return state_writer().request(state_file_path(), {.copy = stored_copy(state)});
}

StateWrite request_library_write(const std::shared_ptr<AsyncLocked<State>>& library) {
  return state_writer().request(state_file_path(), {.library = library});
}

Status save_state(const State& state) {
  return state_writer().request(state_file_path(), {.copy = std::make_shared<const State>(state)}).wait();
}

void wait_state_writes_done() { state_writer().wait_idle(); }

rt::Task<void> state_writes_done() {
  // The writer's queue is short-lived: poll it rather than park a worker on it.
  while (!state_writer().idle()) {
    auto nap = rt::sleep_for(std::chrono::milliseconds(2));
    const bool slept = co_await std::move(nap);
    if (!slept) co_return;
  }
}

Result<State> read_state(std::string_view text) { return json::from_json<State>(text); }

namespace {

// "Exists" as the loader means it: its metadata can be read.
bool state_source_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<State> load_state_from(const std::string& path, const std::string& reading, const std::string& parsing) {
  auto text = read_regular_file(path);
  if (!text) return std::move(text).error().context(reading);
  auto state = read_state(*text);
  if (!state) return std::move(state).error().context(parsing);
  return state;
}

Scene new_scene_one() {
  Scene s;
  s.id = new_uuid();
  s.name = "Scene 1";
  return s;
}

}  // namespace

Result<State> load_library() {
  const std::string path = state_file_path();
  if (state_source_exists(path))
    return load_state_from(path, fmt::format("reading {}", path), fmt::format("parsing {}", path));
  if (state_source_exists("vorn-ziru.json"))
    return load_state_from("vorn-ziru.json", "reading legacy vorn-ziru.json", "parsing legacy vorn-ziru.json");
  State fresh;
  fresh.scenes.push_back(new_scene_one());
  fresh.active_scene_id = fresh.scenes.front().id;
  return fresh;
}

void migrate_library(State& st) {
  if (st.scenes.empty()) {
    Scene s = new_scene_one();
    for (const auto& m : st.media) s.media_ids.push_back(m.id);
    st.active_scene_id = s.id;
    st.scenes.push_back(std::move(s));
  }
  if (!st.active_scene_id) st.active_scene_id = st.scenes.front().id;
}

Scene* active_scene_mut(State& state) {
  if (!state.active_scene_id) return nullptr;
  for (auto& scene : state.scenes) {
    if (scene.id == *state.active_scene_id) return &scene;
  }
  return nullptr;
}

}  // namespace vorn
