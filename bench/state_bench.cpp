// Library serialisation and save costs. Targets: 2,000 items serialise within 15 ms
// without peaks and 150 ms with 2,000 peaks each; save_state's fsync is measured on its own
// (BM_FsyncOfStateSizedFile) so its share of BM_SaveState can be read off.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "model/records.h"
#include "model/state_file.h"

namespace {

using namespace vorn;

// Measures turning a synthetic State into text, parsing it back and saving it to disk. library()
// builds the data with new ids on each call, and the benchmarks call it before their timed loops,
// so its cost is not counted. The serialisers share one timing loop, while the read benchmarks
// parse a text prepared beforehand. The two that write files first create a ScratchHome, which
// moves HOME to a throwaway directory for as long as they run.
State library(int items, int peaks) {
  State s;
  for (int i = 0; i < items; ++i) {
    MediaItem m;
    m.id = new_uuid();
    m.name = "Clip number " + std::to_string(i);
    // Items 0, 3, 6 and so on are audio, the others video.
    m.kind = i % 3 ? MediaKind::local_video : MediaKind::local_audio;
    m.source = "/home/operator/Videos/show/clip " + std::to_string(i) + ".mp4";
    m.local_path = m.source;
    m.proxy_path = "/home/operator/.local/share/vorn-ziru/proxy/" + m.id + "_proxy.mp4";
    m.thumbnail_path = "/home/operator/.local/share/vorn-ziru/thumbnails/" + m.id + ".jpg";
    m.duration_secs = 12.345 + i;
    m.width = 1920;
    m.height = 1080;
    m.fps_num = 30000;
    m.fps_den = 1001;
    m.in_marker_secs = 0.5;
    m.tags = {"news", "opener"};
    m.available = true;
    m.volume_scale = 0.8;
    if (peaks > 0) {
      std::vector<float> p(static_cast<std::size_t>(peaks));
      // Gives varied but repeatable values from 0 to just above 1: for item 0, peak 1 is 7919 %
      // 1000 = 919, and 919 / 997 is about 0.922. With 2,000 peaks the product stays near 16
      // million, well inside an int.
      for (int k = 0; k < peaks; ++k) p[static_cast<std::size_t>(k)] = static_cast<float>((k * 7919 + i) % 1000) / 997.0f;
      m.waveform_peaks = std::move(p);
    }
    s.media.push_back(std::move(m));
  }
  for (int sc = 0; sc < 8; ++sc) {
    Scene scene{new_uuid(), "Scene " + std::to_string(sc + 1), {}};
    // Deals the items out in turn, so each is in exactly one scene: scene 0 takes items 0, 8, 16,
    // and 2,000 items make 250 per scene. With fewer than eight items the last scenes stay empty.
    for (int i = sc; i < items; i += 8) scene.media_ids.push_back(s.media[static_cast<std::size_t>(i)].id);
    s.scenes.push_back(std::move(scene));
  }
  // front() is valid even for an empty library, since the eight scenes are made regardless of the
  // item count.
  s.active_scene_id = s.scenes.front().id;
  return s;
}

// The reply of get_full_state.
std::string full_state_reply(const State& s) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  w.field("media", s.media);
  w.field("scenes", s.scenes);
  w.field("active_scene_id", s.active_scene_id);
  w.field("api_port", kDefaultApiPort);
  w.end_object();
  return out;
}

template <class Serialise>
void measure_text(benchmark::State& st, const State& s, Serialise serialise) {
  // Keeps the size of the last text; the state does not change between iterations, so one size
  // stands for the run.
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto text = serialise(s);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  st.counters["bytes"] = static_cast<double>(bytes);
}

// The library is built as an argument, before measure_text starts its loop.
void BM_PrettyStateText(benchmark::State& st) { measure_text(st, library(2000, 0), state_file_text); }
BENCHMARK(BM_PrettyStateText)->Unit(benchmark::kMillisecond);

void BM_CompactFullState(benchmark::State& st) {
  measure_text(st, library(2000, static_cast<int>(st.range(0))), full_state_reply);
}
BENCHMARK(BM_CompactFullState)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_ReadState(benchmark::State& st) {
  const std::string text = state_file_text(library(2000, 0));
  for (auto _ : st) {
    auto s = read_state(text);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ReadState)->Unit(benchmark::kMillisecond);

// A ~30 MB text: every item with its peaks, read back as a state.
void BM_ReadLargeText(benchmark::State& st) {
  // Compact text straight from the State, unlike the state_file_text used by BM_ReadState, so the
  // two read times differ in format as well as in size.
  const std::string text = json::to_json(library(2000, 2000));
  for (auto _ : st) {
    auto s = read_state(text);
    // A parse that fails is reported as an error, so its time cannot pass for a result.
    if (!s) st.SkipWithError(s.error().plain().c_str());
    benchmark::DoNotOptimize(s);
  }
  // Lets the report show throughput: iterations times text length, over the measured time.
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadLargeText)->Unit(benchmark::kMillisecond);

// Owns a temporary directory and points HOME at it. HOME is not put back afterwards, so code that
// needs it later has to set its own.
struct ScratchHome {
  ScratchHome() {
    // mkdtemp overwrites the X's in place, which is why this is a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/vorn-state-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("HOME", dir.c_str(), 1);
  }
  ~ScratchHome() { std::filesystem::remove_all(dir); }
  std::string dir;
};

void BM_SaveState(benchmark::State& st) {
  ScratchHome home;
  const State s = library(2000, 2000);  // peaks in memory, none written
  for (auto _ : st) {
    auto r = save_state(s);
    if (!r) st.SkipWithError(r.error().alternate().c_str());
  }
}
BENCHMARK(BM_SaveState)->Unit(benchmark::kMillisecond);

// The fsync alone of a freshly written file of the state file's size.
void BM_FsyncOfStateSizedFile(benchmark::State& st) {
  ScratchHome home;
  const std::string text = state_file_text(library(2000, 0));
  const std::string path = home.dir + "/probe";
  for (auto _ : st) {
    // O_TRUNC empties the file each time, so every fsync has a full set of newly written data to
    // flush.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) st.SkipWithError("write");
    // The clock starts after the write and stops before the close, leaving only the fsync between
    // the two readings.
    const auto t0 = std::chrono::steady_clock::now();
    ::fsync(fd);
    const auto t1 = std::chrono::steady_clock::now();
    ::close(fd);
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}
// Manual time makes the report use the seconds passed to SetIterationTime instead of the whole
// loop body.
BENCHMARK(BM_FsyncOfStateSizedFile)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
