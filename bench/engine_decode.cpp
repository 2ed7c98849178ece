// Raw clip decoding throughput, preview reduction and the decodability probe.
// Run pinned to one core for the decode figures: taskset -c 0 ./engine_decode
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/av.h"

namespace {

// Generated once into the build tree; never committed.
std::string media(const std::string& name, const std::string& source, double secs) {
  std::string dir = std::string(VORN_BINARY_DIR) + "/bench-media";
  std::filesystem::create_directories(dir);
  std::string path = dir + "/" + name;
  // The file name alone decides whether a clip is reused. A changed source or length needs a new
  // name, or the old clip in the build tree is measured again.
  if (!std::filesystem::exists(path)) {
    // The length is added as one more filter option, so source must already hold an option:
    // "testsrc2=s=720x576:r=25" becomes "...:r=25:d=10.000000".
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i '" + source + ":d=" + std::to_string(secs) +
                      "' -c:v libx264 -preset veryfast -pix_fmt yuv420p '" + path + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  return path;
}

void decode_clip(benchmark::State& state, const std::string& path) {
  uint64_t frames = 0;
  for (auto _ : state) {
    auto [vtx, vrx] = vorn::bounded_channel<vorn::engine::Nv12Frame>(vorn::engine::kFrameChannelCapacity);
    // The clips from media() have no sound track, so nothing reads arx; it only keeps a receiver
    // in place until the iteration ends.
    auto [atx, arx] = vorn::bounded_channel<vorn::engine::AudioChunk>(vorn::engine::kAudioChannelCapacity);
    vorn::engine::Nv12DecodeJob job;
    job.path = path;
    job.video_sender = std::move(vtx);
    job.audio_sender = std::move(atx);
    // The output size is fixed, so a 720x576 clip is also scaled up in the measured time while a
    // 1080p clip keeps its size.
    job.out_width = 1920;
    job.out_height = 1080;
    job.preview = std::make_shared<vorn::engine::PreviewSlot>();
    std::thread t(vorn::engine::nv12_decode_thread, std::move(job));
    // Drains until the decode thread is done and its sender is gone. Joining first could hang,
    // with the thread blocked on a full channel.
    while (auto f = vrx.recv()) {
      benchmark::DoNotOptimize(f->data());
      ++frames;
    }
    t.join();
  }
  // Frames add up over both iterations and are divided by wall time: the 1080p clip gives 2 * 300
  // frames, the 576p clip 2 * 250.
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_Decode1080pToNv12(benchmark::State& state) {
  decode_clip(state, media("h264_1080p30_10s.mp4", "testsrc2=s=1920x1080:r=30", 10));
}
BENCHMARK(BM_Decode1080pToNv12)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_Decode576pTo1080p(benchmark::State& state) {
  decode_clip(state, media("h264_576p25_10s.mp4", "testsrc2=s=720x576:r=25", 10));
}
BENCHMARK(BM_Decode576pTo1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_PreviewReduce1080p(benchmark::State& state) {
  std::vector<uint8_t> frame(vorn::engine::nv12_size(1920, 1080), 90);
  vorn::engine::PreviewSlot slot;
  for (auto _ : state) vorn::engine::update_preview_frame(slot, frame.data(), frame.size(), 1920, 1080);
}
BENCHMARK(BM_PreviewReduce1080p)->Unit(benchmark::kMicrosecond);

void BM_ProbeDecodable1080p(benchmark::State& state) {
  // Fetched before the loop, so making the clip on a first run is not timed.
  std::string path = media("h264_1080p30_10s.mp4", "testsrc2=s=1920x1080:r=30", 10);
  for (auto _ : state) {
    if (!vorn::engine::probe_video_decodable(path)) state.SkipWithError("not decodable");
  }
}
BENCHMARK(BM_ProbeDecodable1080p)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
