// Dispatcher overhead: inline get_available_kvq_codecs calls through the command table,
// with the reply written as JSON text, as the shell's bridge receives it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "model/app_state.h"
#include "commands.h"
#include "shell/headless.h"

namespace {

void BM_InlineCommand(benchmark::State& state) {
  // Static, so one shell serves every call of this function; the application state is built anew
  // and handed to it each time.
  static vorn::shell::HeadlessShell shell;
  auto app = std::make_shared<vorn::AppState>();
  app->kvq_codecs = {"raw", "h264", "h265"};
  shell.manage(app);
  std::vector<double> us;
  us.reserve(10000);
  for (auto _ : state) {
    // us is emptied at the start of each iteration, so the two counters describe the last batch of
    // 10,000 calls, not all three.
    us.clear();
    for (int i = 0; i < 10000; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      std::string out;
      // The callback writes to a local by reference and the clock is read right after the call.
      // Both rely on the command replying inline, before the handler returns.
      vorn::app_invoke_handler(shell, "get_available_kvq_codecs", nlohmann::json::object(),
                               [&](vorn::Result<std::string> r) { out = std::move(*r); });
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      benchmark::DoNotOptimize(out);
    }
  }
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

}  // namespace

BENCHMARK(BM_InlineCommand)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
