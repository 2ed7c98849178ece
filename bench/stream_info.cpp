// get_stream_info through the dispatcher with 30 PATH entries and the three tools in the
// last one, as the stream information panel asks once a second. Target: p99 <= 5 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <vector>

#include "model/app_state.h"
#include "commands.h"
#include "shell/headless.h"
#include "support/testhost.h"

namespace {

// Sends get_stream_info through the command handler 2,000 times and reports the median and p99 of
// the single calls. PATH is replaced by thirty temporary folders before the shell and app state
// are set up, so a search in PATH order passes 29 empty ones before it meets the tools. Each call
// is timed until its callback delivers the answer, and the answer must name the tool in the last
// folder.
void BM_StreamInfo(benchmark::State& state) {
  static vorn::testing::TempDir dir;
  std::string path;
  for (int i = 0; i < 30; ++i) {
    const auto folder = dir / ("bin" + std::to_string(i));
    std::filesystem::create_directories(folder);
    if (!path.empty()) path += ':';
    path += folder.string();
  }
  for (const char* tool : {"ffmpeg", "ffprobe", "yt-dlp"}) {
    const auto p = dir / "bin29" / tool;
    std::ofstream(p) << "#!/bin/sh\n";
    // The stubs need the execute bit to count as programs in a PATH search.
    std::filesystem::permissions(p, std::filesystem::perms(0755));
  }
  ::setenv("PATH", path.c_str(), 1);

  static vorn::shell::HeadlessShell shell;
  auto app = std::make_shared<vorn::AppState>();
  app->settings = std::make_shared<vorn::AsyncLocked<vorn::Settings>>();
  shell.manage(app);

  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < 2000; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      // The callback holds this promise by reference; get() below blocks until it is set, so it
      // outlives its use.
      std::promise<vorn::Result<std::string>> done;
      auto answer = done.get_future();
      vorn::app_invoke_handler(shell, "get_stream_info", nlohmann::json::object(),
                               [&](vorn::Result<std::string> r) { done.set_value(std::move(r)); });
      auto r = answer.get();
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!r.ok() || r->find("bin29/yt-dlp") == std::string::npos) state.SkipWithError("tool not found");
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  // Of 2,000 sorted samples this is index 1980; the median above is index 1000.
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
}

}  // namespace

// One iteration already holds all 2,000 calls, so the reported time is their total and the
// counters carry the cost per call.
BENCHMARK(BM_StreamInfo)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
