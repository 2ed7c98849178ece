// Start-up: exec of the test host (the real entry and start-up on the headless shell) to
// its first answered command, with an empty library and with 1,000 items.
#include <benchmark/benchmark.h>

#include <fstream>

#include "support/testhost.h"

namespace {

using namespace vorn::testing;

// Times a fresh test host from construction to its first reply. A library of the asked size is
// written once under a temporary home, and its stream closes on return, so the file is complete
// before a host starts. Each iteration then starts a new host on that same home, makes one call
// and finishes the host outside the timing.
void write_library(const fs::path& home, int items) {
  auto dir = home / ".local/share/vorn-ziru";
  fs::create_directories(dir);
  std::ofstream out(dir / "vorn-ziru.json");
  out << R"({"media":[)";
  for (int i = 0; i < items; ++i) {
    if (i) out << ",";
    out << R"({"id":"item-)" << i << R"(","name":"Clip )" << i
        << R"(","kind":"local_video","source":"/media/clip.mp4","local_path":"/media/clip.mp4",)"
        << R"("proxy_path":null,"thumbnail_path":null,"thumbnail_version":0,"duration_secs":12.5,)"
        << R"("width":1920,"height":1080,"fps_num":30,"fps_den":1,"in_marker_secs":null,"out_marker_secs":null,)"
        << R"("tags":["news"],"download_progress":null,"proxying":false,"waveform_peaks":null,"available":true,)"
        << R"("volume_scale":1.0,"loop_mode":false,"stale":false})";
  }
  out << R"(],"scenes":[]})";
}

void BM_StartToFirstAnswer(benchmark::State& state) {
  TempDir home;
  write_library(home.path(), static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Host h(HostOptions{.program = std::string(VORN_BINARY_DIR) + "/tests/tools/vorn-testhost",
                       .home = home.path().string()});
    h.start();
    auto r = h.call("get_available_kvq_codecs");
    benchmark::DoNotOptimize(r);
    // The sample ends at the reply; the cost of finish() stays out of it.
    state.PauseTiming();
    h.finish();
    state.ResumeTiming();
  }
}

}  // namespace

// Wall time, because the host works in a process of its own and its CPU time would not show up in
// this one's.
BENCHMARK(BM_StartToFirstAnswer)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK_MAIN();
