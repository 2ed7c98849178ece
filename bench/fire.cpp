// The fire action on a large library: the dispatcher round trip of play_to_ndi with the
// three output queues drained as the outputs would (target p99 <= 2 ms), and how long the
// library lock is held for the look-up and copy of one item (target p99 <= 0.2 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "model/app_state.h"
#include "commands.h"
#include "library/mutation.h"
#include "outputs/handles.h"
#include "shell/headless.h"

namespace {

constexpr int kItems = 2000;
constexpr int kPeaks = 2000;

template <class T>
void drain_forever(vorn::Receiver<T> rx) {
  std::thread([rx = std::move(rx)]() mutable {
    while (rx.recv()) {
    }
  }).detach();
}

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
    m.id = fmt::format("{:08d}-0000-4000-8000-000000000000", i);
    m.name = fmt::format("Clip number {}", i);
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
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      const std::string id = fmt::format("{:08d}-0000-4000-8000-000000000000", (n * 7919) % kItems);
      auto t0 = std::chrono::steady_clock::now();
      vorn::app_invoke_handler(shell, "play_to_ndi", {{"id", id}, {"force", true}}, [&](vorn::Result<std::string> r) {
        benchmark::DoNotOptimize(r);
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
      auto lib = app->library->blocking_lock();
      auto t0 = std::chrono::steady_clock::now();
      const vorn::MediaItem* found = vorn::find_media(*lib, id);
      vorn::MediaItem copy = vorn::clone_media_item(*found);
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      benchmark::DoNotOptimize(copy);
    }
  }
  report(state, us);
}

}  // namespace

BENCHMARK(BM_FireRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LookupAndCloneUnderTheLock)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
