// Start-up encoder discovery as the program runs it: the ffmpeg listing plus the in-process
// trials, and each half on its own. Target: the whole step within 500 ms on this machine.
#include <benchmark/benchmark.h>

#include "encoders.h"
#include "engine/encoder_probe.h"

namespace {

void BM_DiscoveryWhole(benchmark::State& state) {
  for (auto _ : state) {
    vorn::Settings live;
    auto d = vorn::discover_encoders(live, false);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DiscoveryWhole)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FfmpegListing(benchmark::State& state) {
  for (auto _ : state) {
    auto listing = vorn::list_ffmpeg_encoders();
    benchmark::DoNotOptimize(listing);
  }
}
BENCHMARK(BM_FfmpegListing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InProcessTrials(benchmark::State& state) {
  const auto listing = vorn::list_ffmpeg_encoders();
  for (auto _ : state) {
    auto lists = vorn::build_encoder_lists(listing);
    benchmark::DoNotOptimize(lists);
  }
}
BENCHMARK(BM_InProcessTrials)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
