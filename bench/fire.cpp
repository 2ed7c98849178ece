// The fire action on a large library: the dispatcher round trip of play_to_ndi with the
// three output queues drained as the outputs would (target p99 <= 2 ms), and how long the
// library lock is held for the look-up and copy of one item (target p99 <= 0.2 ms).
// BM_PlayableCheck: what a fire's check of its file costs, for a 1080p H.264 clip judged
// afresh (first_us: its modification time moved before each) and for one judged before
// (kept_us: one stat).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "model/app_state.h"
#include "commands.h"
#include "engine/media_check.h"
#include "library/mutation.h"
#include "outputs/handles.h"
#include "shell/headless.h"

namespace {

// Both the library's size and the modulus for picking ids, so each id a benchmark asks for exists.
constexpr int kItems = 2000;
// At four bytes a peak this adds 8,000 bytes to every item, about 16 MB in all, and makes up most
// of the cost of copying one.
constexpr int kPeaks = 2000;

template <class T>
void drain_forever(vorn::Receiver<T> rx) {
  // The thread owns the receiver and is never joined. It ends by itself when recv() reports that
  // the senders are gone; the lambda is mutable because recv() changes the receiver.
  std::thread([rx = std::move(rx)]() mutable {
    while (rx.recv()) {
    }
  }).detach();
}

// Builds a handle with a queue but no output behind it. The drain thread takes the output's place,
// since thousands of fires would otherwise fill the bounded queue.
std::shared_ptr<vorn::outputs::KvqOutputHandle> drained_kvq_handle() {
  auto [tx, rx] = vorn::bounded_channel<vorn::outputs::KvqCommand>(vorn::outputs::kCommandQueueCapacity);
  auto h = std::make_shared<vorn::outputs::KvqOutputHandle>();
  h->commands = std::move(tx);
  h->loop_overrides = std::make_shared<vorn::outputs::LoopOverrides>();
  drain_forever(std::move(rx));
  return h;
}

std::shared_ptr<vorn::AppState> big_library() {
  auto app = std::make_shared<vorn::AppState>();
  vorn::State st;
  for (int i = 0; i < kItems; ++i) {
    vorn::MediaItem m;
    // The index padded to eight digits is the first group of the id, so the benchmarks can rebuild
    // an id from its number without a look-up.
    m.id = fmt::format("{:08d}-0000-4000-8000-000000000000", i);
    m.name = fmt::format("Clip number {}", i);
    // Indexes divisible by three become audio: 667 of the 2,000 items, the rest video.
    m.kind = i % 3 ? vorn::MediaKind::local_video : vorn::MediaKind::local_audio;
    m.duration_secs = 12.0;
    m.local_path = fmt::format("/media/clip-{}.mp4", i);
    m.tags = {"news", "opener"};
    m.waveform_peaks = std::vector<float>(kPeaks, 0.5f);
    st.media.push_back(std::move(m));
  }
  app->library = std::make_shared<vorn::AsyncLocked<vorn::State>>(std::move(st));
  app->settings = std::make_shared<vorn::AsyncLocked<vorn::Settings>>();
  app->clip_volumes = std::make_shared<vorn::ClipVolumes>();
  app->titler_url = std::make_shared<vorn::Locked<std::optional<std::string>>>();
  app->titler_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  app->titler_clip = std::make_shared<vorn::Locked<std::optional<std::string>>>();
  auto [ndi, ndi_rx] = vorn::outputs::new_ndi_handle();
  app->ndi = ndi;
  drain_forever(std::move(ndi_rx));
  app->kvq_video = drained_kvq_handle();
  app->kvq_audio = drained_kvq_handle();
  return app;
}

// Sorts the caller's samples in place and needs at least one. For 2,000 samples the p99 is element
// 1,980, with 19 slower ones above it; the maximum is the last element only because of the sort.
void report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["max_us"] = us.back();
}

void BM_FireRoundTrip(benchmark::State& state) {
  static vorn::shell::HeadlessShell shell;
  auto app = big_library();
  shell.manage(app);
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    us.clear();
    for (int i = 0; i < 2000; ++i, ++n) {
      // The reply may come from another thread, so each call waits on its own mutex, condition and
      // flag. The flag covers a reply that arrives before the wait begins, as well as a spurious
      // wake-up.
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      // 7919 shares no factor with 2,000, so the steps 0, 1919, 1838 and so on visit every item
      // once before any repeats. n runs on over the iterations, and the product stays far below
      // the int limit.
      const std::string id = fmt::format("{:08d}-0000-4000-8000-000000000000", (n * 7919) % kItems);
      auto t0 = std::chrono::steady_clock::now();
      vorn::app_invoke_handler(shell, "play_to_ndi", {{"id", id}, {"force", true}}, [&](vorn::Result<std::string> r) {
        benchmark::DoNotOptimize(r);
        // The lock is held across notify_one, so the waiting side cannot return and destroy cv,
        // which lives on its stack, while the call is still using it.
        std::lock_guard lock(mu);
        done = true;
        cv.notify_one();
      });
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done; });
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  report(state, us);
}

// The part of a fire that holds the library: find the item and copy it out.
void BM_LookupAndCloneUnderTheLock(benchmark::State& state) {
  auto app = big_library();
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    us.clear();
    for (int i = 0; i < 5000; ++i, ++n) {
      const std::string id = fmt::format("{:08d}-0000-4000-8000-000000000000", (n * 7919) % kItems);
      // Taken before the clock starts, so waiting for the lock is not counted. It stays held to
      // the end of the loop body, but only the look-up and the copy are timed.
      auto lib = app->library->blocking_lock();
      auto t0 = std::chrono::steady_clock::now();
      const vorn::MediaItem* found = vorn::find_media(*lib, id);
      // found is used without a test because the id comes from an index below kItems, all of which
      // are in the library.
      vorn::MediaItem copy = vorn::clone_media_item(*found);
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      benchmark::DoNotOptimize(copy);
    }
  }
  report(state, us);
}

void BM_PlayableCheck(benchmark::State& state) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/vorn-check-bench.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string clip = dir + "/clip.mp4";
  const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=2 "
                           "-f lavfi -i sine=duration=2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac '" +
                           clip + "'";
  if (std::system(make.c_str()) != 0) {
    state.SkipWithError("ffmpeg could not make the clip");
    return;
  }
  std::vector<double> first, kept;
  long secs = 1'000'000;
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      // List elements are evaluated from left to right, so the increment comes first and both
      // times get the same new second: 1,000,001 in round one. No round repeats an earlier time,
      // so a judgement kept from the round before no longer fits the file.
      const timespec times[2] = {{++secs, 0}, {secs, 0}};
      ::utimensat(AT_FDCWD, clip.c_str(), times, 0);
      auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(vorn::engine::check_playable(clip));
      auto t1 = std::chrono::steady_clock::now();
      // Nothing touched the file since the check above, so this one measures the kept judgement.
      // Swapping the two would mix up the counters.
      benchmark::DoNotOptimize(vorn::engine::check_playable(clip));
      auto t2 = std::chrono::steady_clock::now();
      first.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      kept.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
  }
  std::sort(first.begin(), first.end());
  std::sort(kept.begin(), kept.end());
  state.counters["first_us"] = first[first.size() / 2];
  state.counters["kept_us"] = kept[kept.size() / 2];
  std::filesystem::remove_all(dir);
}

}  // namespace

// One iteration is enough, as the 50 rounds inside it supply the samples for both medians.
BENCHMARK(BM_PlayableCheck)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FireRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LookupAndCloneUnderTheLock)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
