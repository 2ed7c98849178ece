// Preparation measurements.
//   BM_PeaksFold: one hour of 4 kHz mono (14.4 M samples) folded into the waveform row.
//     Target: under 50 ms single-threaded.
//   BM_ProbeMedia / BM_MakeThumbnail: ffprobe and one thumbnail of a 10 s 1080p clip made at
//     start-up with `ffmpeg -f lavfi`; wall time reported (expect under 0.5 s each).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/process.h"
#include "core/runtime.h"
#include "prep/metadata.h"
#include "prep/thumbnail.h"
#include "prep/waveform.h"
#include "tests/support/run_task.h"

namespace {

namespace fs = std::filesystem;

using test_support::run_task;

// The clip is made on the first call and reused by both the probe and thumbnail benchmarks. A
// failed ffmpeg run only prints a message; the path is returned all the same.
const std::string& clip_1080p() {
  static const std::string path = [] {
    // mkdtemp replaces the X characters in place, so the template must be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "vorn-bench-XXXXXX").string();
    std::string dir = ::mkdtemp(tmpl.data());
    std::string p = dir + "/clip1080.mp4";
    vorn::ChildOptions o;
    o.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=10",
              "-f", "lavfi", "-i", "sine=duration=10", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
              "-c:a", "aac", "-shortest", p};
    auto made = run_task(vorn::run_child(o));
    if (!made || !made->status.success()) std::fprintf(stderr, "could not generate %s\n", p.c_str());
    return p;
  }();
  return path;
}

void BM_PeaksFold(benchmark::State& state) {
  const size_t n = 14'400'000;
  // Four bytes per float sample, 57.6 MB in total, built before timing starts.
  std::string raw(n * 4, '\0');
  for (size_t i = 0; i < n; ++i) {
    // A sine scaled by a ramp that restarts every 977 samples, so loudness varies along the hour
    // and values stay within -1 and 1.
    float v = std::sin(static_cast<float>(i) * 0.01f) * static_cast<float>(i % 977) / 977.0f;
    // Copies the float's bytes in native order; memcpy avoids treating the char buffer as a float
    // array.
    std::memcpy(raw.data() + 4 * i, &v, 4);
  }
  for (auto _ : state) benchmark::DoNotOptimize(vorn::prep::fold_waveform_peaks(raw));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(raw.size()));
}
BENCHMARK(BM_PeaksFold)->Unit(benchmark::kMillisecond);

void BM_ProbeMedia(benchmark::State& state) {
  // Fetched before the loop so that generating the clip is not timed.
  const std::string& clip = clip_1080p();
  for (auto _ : state) {
    auto r = run_task(vorn::prep::probe_media_metadata(clip));
    if (!r) state.SkipWithError(r.error().plain().c_str());
  }
}
// The work happens in a child process, whose CPU time this thread would not show, so wall time is
// used.
BENCHMARK(BM_ProbeMedia)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MakeThumbnail(benchmark::State& state) {
  const std::string& clip = clip_1080p();
  // The folder sits beside the clip, and every iteration uses the same folder and name, so later
  // ones run with whatever the first left there.
  const std::string folder = fs::path(clip).parent_path() / "thumbs";
  for (auto _ : state) {
    auto r = run_task(vorn::prep::make_thumbnail(10.0, clip, folder, "bench", false));
    if (!r) state.SkipWithError(r.error().plain().c_str());
  }
}
BENCHMARK(BM_MakeThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
