// Building the datagrams of one 1080p NV12 frame (target: fragments plus fec_n 4 parity,
// 2,222 + 556 packets, in at most 4 ms) and LZ4 on a synthetic gradient (time and ratio).
#include <benchmark/benchmark.h>

#include <vector>

#include "kvq/proto.h"

using namespace vorn::kvq;

namespace {

// Luma climbs along the diagonal from 16 and stays below 235: at 1920x1080 the last pixel gives 16
// + 2998 * 219 / 3000 = 234.
std::vector<uint8_t> nv12_gradient(size_t w, size_t h) {
  std::vector<uint8_t> f(w * h * 3 / 2);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) f[y * w + x] = static_cast<uint8_t>(16 + (x + y) * 219 / (w + h));
  // w * h is a multiple of w, so i % w is the byte's column; at width 1920 the values run from 128
  // to 157.
  for (size_t i = w * h; i < f.size(); ++i) f[i] = static_cast<uint8_t>(128 + (i % w) / 64);
  return f;
}

void BM_Fragments1080pFec4(benchmark::State& state) {
  auto frame = nv12_gradient(1920, 1080);
  PacketList list;
  for (auto _ : state) {
    // Emptied each pass, so parity can start at index 0 and the packets counter covers one frame.
    list.clear();
    FrameMeta m{0x11223344, 1, 0};
    size_t n = append_fragments(list, m, frame, false, 0, 1);
    append_parity(list, 0, n, 4, m);
    benchmark::DoNotOptimize(list.size());
  }
  state.counters["packets"] = static_cast<double>(list.size());
}
BENCHMARK(BM_Fragments1080pFec4)->Unit(benchmark::kMillisecond);

void BM_Lz4Gradient1080p(benchmark::State& state) {
  auto frame = nv12_gradient(1920, 1080);
  PacketList list;
  for (auto _ : state) {
    list.clear();
    append_fragments(list, FrameMeta{1, 1, 0}, frame, true, 0, 1);
    benchmark::DoNotOptimize(list.size());
  }
  // The ratio comes from the last pass's first packet; a zero byte 36 reports 1.0 instead of
  // dividing by clen.
  const double clen = list.empty() ? 0 : get_u32(list[0].data() + 28);
  state.counters["ratio"] = list[0][36] ? static_cast<double>(frame.size()) / clen : 1.0;
}
BENCHMARK(BM_Lz4Gradient1080p)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
