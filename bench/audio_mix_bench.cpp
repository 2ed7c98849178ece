// The kvq audio output's cost and timing.
//   BM_MixEightCachedClips: one tick of 8 cached, looping mixes plus the limiter; target <= 0.2 ms.
//   BM_MixStreamedClips/32: ticks of 32 streamed, looping mixes plus the limiter on one thread;
//     rtf = seconds of sound made per CPU second, target >= 100 (taskset -c 0 for one core).
//     The streams hand over decoded sound at once, so this is the mixing alone.
//   BM_SixtySecondsToOneReceiver: the real output sends a looping clip for 60 s to kvq-probe;
//     each chunk's arrival against its tick deadline (the smallest offset taken as on time),
//     p99 < 5 ms. Run it inside tests/netns-run.sh: the sender announces by multicast.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "kvq/child.h"
#include "outputs/audio_mix.h"
#include "outputs/kvq_output.h"
#include "shell/headless.h"

namespace {

using namespace vorn;
using namespace vorn::outputs;
using namespace std::chrono_literals;

void BM_MixEightCachedClips(benchmark::State& state) {
  auto cache = std::make_shared<engine::AudioCache>();
  auto volumes = std::make_shared<ClipVolumes>();
  AudioMixer mixer(cache, volumes, std::make_shared<LoopOverrides>());
  for (int i = 0; i < 8; ++i) {
    const std::string path = fmt::format("/clip{}", i);
    std::vector<float> s(engine::kSamplesPerSecond * 10);
    for (size_t k = 0; k < s.size(); ++k) s[k] = 0.4f * std::sin(static_cast<float>(k) * 0.01f * (i + 1));
    engine::insert_decoded_audio(*cache, path, std::make_shared<const std::vector<float>>(std::move(s)));
    mixer.mix(MixRequest{.path = path, .id = fmt::format("m{}", i), .loop_enabled = true});
    volumes->with([&](auto& m) { m[fmt::format("m{}", i)] = 0.8; });
  }
  for (auto _ : state) {
    mixer.poll_played_stream();
    auto r = mixer.tick();
    benchmark::DoNotOptimize(r.chunk.data());
  }
}
BENCHMARK(BM_MixEightCachedClips)->Unit(benchmark::kMicrosecond);

void BM_MixStreamedClips(benchmark::State& state) {
  const auto clips = static_cast<int>(state.range(0));
  std::map<std::string, std::shared_ptr<const std::vector<float>>> sound;
  for (int i = 0; i < clips; ++i) {
    std::vector<float> s(engine::kSamplesPerSecond * 5);
    for (size_t k = 0; k < s.size(); ++k) s[k] = 0.3f * std::sin(static_cast<float>(k) * 0.003f * (i + 1));
    sound[fmt::format("/stream{}", i)] = std::make_shared<const std::vector<float>>(std::move(s));
  }
  StreamStarter starter = [&sound](const std::string& path, engine::SharedAudioCache, Sender<engine::AudioChunk> chunks,
                                   uint64_t start, std::optional<double>) {
    const auto& src = *sound.at(path);
    const size_t from = std::min<size_t>(start, src.size());
    chunks.try_send(engine::AudioChunk(src.begin() + static_cast<std::ptrdiff_t>(from), src.end()));
  };
  auto volumes = std::make_shared<ClipVolumes>();
  AudioMixer mixer(nullptr, volumes, std::make_shared<LoopOverrides>(), starter);
  for (int i = 0; i < clips; ++i) {
    mixer.mix(MixRequest{.path = fmt::format("/stream{}", i), .id = fmt::format("s{}", i), .loop_enabled = true});
    volumes->with([&](auto& m) { m[fmt::format("s{}", i)] = 0.5; });
  }
  for (auto _ : state) {
    mixer.poll_played_stream();
    auto r = mixer.tick();
    benchmark::DoNotOptimize(r.chunk.data());
  }
  if (mixer.mix_count() != static_cast<size_t>(clips)) state.SkipWithError("a stream was dropped");
  // Google Benchmark divides a rate by the CPU time of this thread.
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(kChunkNs) / 1e9,
                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MixStreamedClips)->Arg(32)->Unit(benchmark::kMicrosecond);

void BM_SixtySecondsToOneReceiver(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("vorn-audio-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string clip = (dir / "sine.wav").string();
  const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=2' -ac 2 '" +
                          clip + "'";
  if (std::system(cmd.c_str()) != 0) {
    state.SkipWithError("ffmpeg failed");
    return;
  }
  const double secs = static_cast<double>(state.range(0));
  for (auto _ : state) {
    shell::HeadlessShell app;
    auto volumes = std::make_shared<ClipVolumes>();
    const std::string name = fmt::format("bench-{} Audio", ::getpid());
    auto h = create_kvq_sender(KvqOutputSpec{.name = name, .audio_only = true}, &app, volumes);
    kvqtest::Child rx({kvqtest::tool("kvq-probe"), "recv", "--name", name, "--duration", std::to_string(secs + 1)});
    rx.wait_json("stream_info", 3s);
    send_kvq_command_blocking(*h, KvqCommand::Play{PlayRequest{.path = clip, .id = "b", .loop_enabled = true}});
    rx.wait_exit(std::chrono::milliseconds(static_cast<int64_t>(secs * 1000) + 5000));
    std::vector<int64_t> offsets;
    for (auto& l : rx.out_lines()) {
      auto j = kvqtest::Child::parse(l);
      if (!j.is_object() || j.value("type", "") != "audio") continue;
      offsets.push_back(j["first_rx_ns"].get<int64_t>() - j["pts"].get<int64_t>());
    }
    if (offsets.size() < 100) {
      state.SkipWithError("too few chunks received");
      break;
    }
    const int64_t on_time = *std::min_element(offsets.begin(), offsets.end());
    for (auto& o : offsets) o -= on_time;
    std::sort(offsets.begin(), offsets.end());
    state.counters["chunks"] = static_cast<double>(offsets.size());
    state.counters["late_p50_ms"] = static_cast<double>(offsets[offsets.size() / 2]) / 1e6;
    state.counters["late_p99_ms"] = static_cast<double>(offsets[offsets.size() * 99 / 100]) / 1e6;
    state.counters["late_max_ms"] = static_cast<double>(offsets.back()) / 1e6;
    h.reset();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SixtySecondsToOneReceiver)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
