// The setup checks as the console's start runs them with every tool installed: three
// version runs one after another (yt-dlp's interpreter start is most of it), and each tool
// on its own. Reported, not gated: about 0.85 s in all on this machine.
#include <benchmark/benchmark.h>

#include "core/tools.h"
#include "prep/preflight.h"
#include "support/run_task.h"

namespace {

void BM_ToolFindings(benchmark::State& state) {
  for (auto _ : state) {
    auto findings = test_support::run_task(vorn::prep::tool_findings(std::nullopt));
    if (!findings.empty()) state.SkipWithError("a tool is missing on this machine");
    benchmark::DoNotOptimize(findings);
  }
}
BENCHMARK(BM_ToolFindings)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_VersionCheck(benchmark::State& state, const char* tool, const char* version_switch) {
  for (auto _ : state) {
    bool ok = test_support::run_task(vorn::prep::check_tool_version(vorn::tool_path(tool), version_switch));
    if (!ok) state.SkipWithError("the tool is missing on this machine");
  }
}
BENCHMARK_CAPTURE(BM_VersionCheck, ffmpeg, "ffmpeg", "-version")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VersionCheck, ffprobe, "ffprobe", "-version")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VersionCheck, yt_dlp, "yt-dlp", "--version")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
