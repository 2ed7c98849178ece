// One 1080p NV12 frame (3,110,400 bytes) into the shared-memory ring. Target: at most 2 ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kvq/shm.h"

namespace {

void BM_ShmWriteFrame1080p(benchmark::State& state) {
  auto ring = vorn::kvq::ShmRegion::open({"bench-ring-" + std::to_string(getpid()), 1920, 1080, 30, 1, false});
  if (!ring) {
    state.SkipWithError("no ring");
    return;
  }
  std::vector<uint8_t> frame(1920 * 1080 * 3 / 2, 0x80);
  uint64_t pts = 0;
  for (auto _ : state) ring->write(pts++, frame, vorn::kvq::kShmKindVideo);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ShmWriteFrame1080p)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
