// Proxy measurements on a 10 s 1080p30 clip with sound made at start-up with `ffmpeg -f lavfi`.
//   BM_ProxyReuse: an existing proxy found again (the picture-stream probe of the input plus
//     the metadata probe of the proxy). Target: under 150 ms.
//   BM_Proxy1080pTo720p: a fresh libx264 1280x720 proxy; the counter realtime_factor is clip
//     seconds per wall second, i.e. how long a dropped clip waits for its proxy. Run it under
//     `taskset -c 0,1` for the two-core figure.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "core/process.h"
#include "prep/proxy.h"
#include "tests/support/run_task.h"

namespace {

namespace fs = std::filesystem;

using test_support::run_task;

constexpr double kClipSecs = 10.0;

const std::string& bench_dir() {
  static const std::string dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "vorn-proxy-bench-XXXXXX").string();
    return std::string(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

const std::string& clip_1080p() {
  static const std::string path = [] {
    std::string p = bench_dir() + "/clip1080.mp4";
    vorn::ChildOptions o;
    o.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=10",
              "-f", "lavfi", "-i", "sine=duration=10", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
              "-c:a", "aac", "-shortest", p};
    o.in = vorn::ChildStream::Null;
    auto made = run_task(vorn::run_child(o));
    if (!made || !made->status.success()) std::fprintf(stderr, "could not generate %s\n", p.c_str());
    return p;
  }();
  return path;
}

void BM_ProxyReuse(benchmark::State& state) {
  const std::string folder = bench_dir() + "/reuse";
  auto first = run_task(vorn::prep::make_proxy("reuse", clip_1080p(), folder, "libx264", 1280, 720));
  if (!first) {
    state.SkipWithError(first.error().plain().c_str());
    return;
  }
  for (auto _ : state) {
    auto again = run_task(vorn::prep::make_proxy("reuse", clip_1080p(), folder, "libx264", 1280, 720));
    if (!again) state.SkipWithError(again.error().plain().c_str());
  }
}
BENCHMARK(BM_ProxyReuse)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Proxy1080pTo720p(benchmark::State& state) {
  const std::string folder = bench_dir() + "/fresh";
  double wall = 0;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    auto t0 = std::chrono::steady_clock::now();
    auto made = run_task(vorn::prep::make_proxy("fresh", clip_1080p(), folder, "libx264", 1280, 720));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!made) state.SkipWithError(made.error().plain().c_str());
  }
  state.counters["realtime_factor"] = kClipSecs * static_cast<double>(state.iterations()) / wall;
}
BENCHMARK(BM_Proxy1080pTo720p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
