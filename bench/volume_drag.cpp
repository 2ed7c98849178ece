// A card's volume drag: 60 set_clip_volume calls a second for 5 s on a state file of about
// 1 MB. Reported: how soon each value is in clip_volumes after its call arrives (target
// <= 1 ms, even while a save holds the library), how soon after the burst the file holds
// the last value (target <= 100 ms), and the saves per second the burst cost (as seen by a
// 1 ms poll of the file's inode, so two saves within one poll count once).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/app_state.h"
#include "commands.h"
#include "shell/headless.h"
#include "model/state_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kCallsPerSec = 60;
constexpr auto kDragLength = 5s;
const std::string kClip = "00000000-0000-4000-8000-000000000000";

std::shared_ptr<vorn::AppState> megabyte_library() {
  auto app = std::make_shared<vorn::AppState>();
  vorn::State st;
  for (int i = 0; i < 1300; ++i) {
    vorn::MediaItem m;
    m.id = fmt::format("{:08d}-0000-4000-8000-000000000000", i);
    m.name = fmt::format("Clip number {} from the morning show, second segment", i);
    m.kind = vorn::MediaKind::local_video;
    m.duration_secs = 12.0;
    m.local_path = fmt::format("/srv/media/shows/morning/segment-two/clip-{}.mp4", i);
    m.tags = {"news", "opener", "morning"};
    st.media.push_back(std::move(m));
  }
  app->library = std::make_shared<vorn::AsyncLocked<vorn::State>>(std::move(st));
  app->settings = std::make_shared<vorn::AsyncLocked<vorn::Settings>>();
  app->clip_volumes = std::make_shared<vorn::ClipVolumes>();
  return app;
}

double stored_volume() {
  std::ifstream f(vorn::state_file_path());
  auto doc = nlohmann::json::parse(f, nullptr, false);
  if (doc.is_discarded()) return -1;
  return doc["media"][0]["volume_scale"].get<double>();
}

void BM_VolumeDrag(benchmark::State& state) {
  char tmpl[] = "/tmp/vorn-volume-drag.XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  ::setenv("HOME", home.c_str(), 1);
  static vorn::shell::HeadlessShell shell;
  auto app = megabyte_library();
  shell.manage(app);
  {
    auto lib = app->library->blocking_lock();
    (void)vorn::save_state(*lib);
  }
  state.counters["file_kb"] = static_cast<double>(fs::file_size(vorn::state_file_path())) / 1024.0;

  for (auto _ : state) {
    // Every save replaces the file: a new inode (polled each millisecond).
    std::atomic<bool> done{false};
    std::atomic<int> saves{0};
    std::thread watcher([&] {
      ino_t last = 0;
      while (!done) {
        struct stat sb {};
        if (::stat(vorn::state_file_path().c_str(), &sb) == 0 && sb.st_ino != last) {
          if (last) ++saves;
          last = sb.st_ino;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    std::vector<double> heard_us;
    const int calls = kCallsPerSec * static_cast<int>(kDragLength.count());
    double value = 0;
    auto next = std::chrono::steady_clock::now();
    for (int i = 1; i <= calls; ++i) {
      value = 0.2 + i * 1e-4;
      const auto t0 = std::chrono::steady_clock::now();
      vorn::app_invoke_handler(shell, "set_clip_volume", {{"id", kClip}, {"vol", value}}, [](vorn::Result<std::string>) {});
      for (;;) {
        auto v = app->clip_volumes->with([](auto& m) { return m.count(kClip) ? m.at(kClip) : -1.0; });
        if (v == value) break;
      }
      heard_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      next += std::chrono::microseconds(1'000'000 / kCallsPerSec);
      std::this_thread::sleep_until(next);
    }
    const auto burst_end = std::chrono::steady_clock::now();
    while (stored_volume() != value) std::this_thread::sleep_for(1ms);
    const double stored_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - burst_end).count();
    std::this_thread::sleep_for(200ms);
    done = true;
    watcher.join();
    std::sort(heard_us.begin(), heard_us.end());
    state.counters["heard_median_us"] = heard_us[heard_us.size() / 2];
    state.counters["heard_p99_us"] = heard_us[heard_us.size() * 99 / 100];
    state.counters["heard_max_us"] = heard_us.back();
    state.counters["stored_after_burst_ms"] = stored_ms;
    state.counters["saves_per_sec"] = saves.load() / static_cast<double>(kDragLength.count());
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace

BENCHMARK(BM_VolumeDrag)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_MAIN();
