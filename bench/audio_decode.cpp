// Whole-file audio decoding and the first chunk of a streamed clip.
// Run pinned to one core: taskset -c 0 ./audio_decode
// Targets: 60 s of 44.1 kHz stereo to 48 kHz <= 1.5 s; 60 s of 48 kHz WAV <= 0.2 s; the first
// chunk of a 10-minute file <= 150 ms after the thread starts, seeked and from the start.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/audio_cache.h"
#include "engine/audio_decode.h"

namespace {

// Generated once into the build tree; never committed.
std::string media(const std::string& name, const std::string& source, const std::string& codec) {
  std::string dir = std::string(VORN_BINARY_DIR) + "/bench-media";
  std::filesystem::create_directories(dir);
  std::string path = dir + "/" + name;
  if (!std::filesystem::exists(path)) {
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i '" + source + "' -c:a " + codec + " '" + path + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  return path;
}

std::string stereo_tone(int rate, int secs, const std::string& ext, const std::string& codec) {
  return media("tone_" + std::to_string(rate) + "_" + std::to_string(secs) + "s." + ext,
               "aevalsrc=0.5*sin(2*PI*1000*t)|0.5*sin(2*PI*1500*t):s=" + std::to_string(rate) +
                   ":d=" + std::to_string(secs),
               codec);
}

void decode_whole(benchmark::State& state, const std::string& path) {
  size_t floats = 0;
  for (auto _ : state) {
    auto r = vorn::engine::decode_audio_file(path);
    if (!r) state.SkipWithError(r.error().plain().c_str());
    floats = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["audio_secs"] = static_cast<double>(floats) / 96000.0;
}

void BM_Decode60s441StereoTo48k(benchmark::State& state) {
  decode_whole(state, stereo_tone(44100, 60, "wav", "pcm_s16le"));
}
BENCHMARK(BM_Decode60s441StereoTo48k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Decode60s48kWav(benchmark::State& state) { decode_whole(state, stereo_tone(48000, 60, "wav", "pcm_s16le")); }
BENCHMARK(BM_Decode60s48kWav)->Unit(benchmark::kMillisecond)->Iterations(5);

// Time from the stream thread's start to the first chunk; the receiver is then dropped and
// any background decode is left to finish outside the timing.
void first_chunk(benchmark::State& state, uint64_t start) {
  const std::string path = stereo_tone(44100, 600, "flac", "flac");
  for (auto _ : state) {
    auto cache = std::make_shared<vorn::engine::AudioCache>();
    auto [tx, rx] = vorn::bounded_channel<vorn::engine::AudioChunk>(8);
    auto t0 = std::chrono::steady_clock::now();
    std::thread worker(vorn::engine::stream_clip_audio, path, cache, std::move(tx), start, std::nullopt,
                       vorn::engine::StreamFaults{});
    auto chunk = rx.recv();
    auto t1 = std::chrono::steady_clock::now();
    if (!chunk) state.SkipWithError("no chunk");
    rx.close();
    worker.join();
    while (vorn::engine::audio_decode_pending(*cache, path)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

void BM_FirstChunkFromStart10min(benchmark::State& state) { first_chunk(state, 0); }
BENCHMARK(BM_FirstChunkFromStart10min)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_FirstChunkSeeked10min(benchmark::State& state) { first_chunk(state, 300 * 96000); }
BENCHMARK(BM_FirstChunkSeeked10min)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
