// Link download progress. Targets, for a yt-dlp printing 1,000 lines at 0.1 % steps:
// - state-file writes per download <= 24: the 20 progress steps plus the fixed updates
//   (BM_DownloadStateWrites, the real job with the fake yt-dlp of the tests; counter
//   "writes": the updates, each one save and one "media-updated");
// - parse and gate <= 5 us per line (BM_ProgressLine: the line rule, the 5-point step and
//   the ordering gate, per line).
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/async_mutex.h"
#include "prep/download.h"
#include "shell/headless.h"
#include "model/state_file.h"
#include "support/run_task.h"

namespace {

using namespace vorn;
namespace fs = std::filesystem;

std::vector<std::string> progress_lines() {
  std::vector<std::string> lines;
  for (int i = 1; i <= 1000; ++i)
    lines.push_back(fmt::format("[download] {:5.1f}% of    6.78MiB at    2.98MiB/s ETA 00:03", i / 10.0));
  return lines;
}

void BM_ProgressLine(benchmark::State& state) {
  const auto lines = progress_lines();
  for (auto _ : state) {
    prep::ProgressSteps steps;
    prep::ProgressGate gate;
    for (const auto& line : lines)
      if (auto step = steps.on_line(line)) benchmark::DoNotOptimize(gate.admit(step->sequence));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_ProgressLine);

// A HOME and a PATH of its own: the saves land in a scratch folder, and "yt-dlp" is the fake.
struct Scratch {
  std::string dir = [] {
    char tmpl[] = "/tmp/vorn-download-bench-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  Scratch() {
    ::setenv("HOME", dir.c_str(), 1);
    fs::create_directories(dir + "/bin");
    fs::copy_file(std::string(VORN_SOURCE_DIR) + "/tests/tools/fake-yt-dlp.py", dir + "/bin/yt-dlp");
    fs::permissions(dir + "/bin/yt-dlp", fs::perms(0755));
    ::setenv("PATH", (dir + "/bin:" + std::getenv("PATH")).c_str(), 1);
    std::string pcts;
    for (int i = 1; i <= 1000; ++i) pcts += fmt::format("{}{:.1f}", i > 1 ? "," : "", i / 10.0);
    ::setenv("FAKE_YTDLP_PROGRESS", pcts.c_str(), 1);
    fs::create_directories(app_data_dir());
  }
  ~Scratch() { fs::remove_all(dir); }
};

void BM_DownloadStateWrites(benchmark::State& state) {
  Scratch scratch;
  static auto* sh = [] {
    auto* headless = new shell::HeadlessShell();
    (void)headless->create_window(shell::WindowConfig{});  // events reach pages only with a window
    return headless;
  }();
  // Every update of the job and of its progress steps is one save followed by one
  // "media-updated"; a step that the ordering gate drops does neither.
  static std::atomic<int> updates{0};
  sh->set_page_sink([](std::string_view event, const std::string&) {
    if (event == "media-updated") ++updates;
  });
  updates = 0;
  for (auto _ : state) {
    auto library = std::make_shared<AsyncLocked<State>>();
    Settings settings;
    settings.download_path = scratch.dir + "/dl";
    settings.proxy_media_path = scratch.dir + "/proxy";
    settings.thumbnail_cache_path = scratch.dir + "/thumbs";
    MediaItem item;
    item.id = new_uuid();
    item.source = "http://127.0.0.1:9/clip.mp4";
    item.download_progress = 0.0f;
    library->blocking_lock()->media.push_back(item);
    test_support::run_task(
        [](std::shared_ptr<AsyncLocked<State>> lib, Settings s, MediaItem m) -> rt::Task<int> {
          co_await prep::download_job(*sh, lib, std::move(s), m.id, m.source, MediaKind::remote_video);
          co_return 0;
        }(library, settings, item));
    state.PauseTiming();
    // Progress steps run beside the job; give the last ones time to land.
    ::usleep(200'000);
    state.ResumeTiming();
  }
  state.counters["writes"] = benchmark::Counter(updates.load(), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DownloadStateWrites)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
