// The NDI output against the clocked stand-in: 10 s of a 30/1 clip should give 300 ± 2
// pictures and as many audio frames (± 2), paced by the runtime's video clock.
// Counters: pictures, audio_frames, seconds (wall time of the clip).
// BM_NdiSyncFixtures: the clips whose picture flashes where their sound beeps (sound later or
// earlier than the picture, a stream-copy cut, AAC/MP3/Opus priming, 25/1), each played once;
// worst_ms is the worst |sound - picture| by when the runtime got them, worst_order_ms the
// same on the clip's timeline as handed over (the target for both: <= 5 ms).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "outputs/ndi_sync.h"
#include "outputs/ndi_output.h"
#include "shell/headless.h"

namespace {

namespace fs = std::filesystem;
using namespace vorn::outputs;
using namespace std::chrono_literals;

// Runs the NDI output on its own thread, plays one clip at 320x180 and returns once it
// has ended (or 20 s have passed) and the output is gone.
void play_clip_to_end(const std::string& path, const std::string& id, uint32_t fps) {
  vorn::shell::HeadlessShell shell;
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  shell.listen("ndi-clip-ended", [&](const std::string&) {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  });
  auto [handle, commands] = new_ndi_handle();
  std::thread task([&, rx = std::move(commands)]() mutable {
    ndi_output_task(NdiOutputInputs{.announce_name = "Bench",
                                    .width = 320,
                                    .height = 180,
                                    .commands = std::move(rx),
                                    .app = &shell,
                                    .clip_volumes = std::make_shared<vorn::ClipVolumes>(),
                                    .loop_overrides = handle->loop_overrides});
  });
  PlayRequest req{.end_secs = std::nullopt,
                  .path = path,
                  .id = id,
                  .start_secs = 0.0,
                  .in_secs = 0.0,
                  .frame_rate = vorn::engine::FrameRate{fps, 1},
                  .audio_only = false,
                  .loop_enabled = false};
  send_ndi_command_blocking(*handle, NdiCommand::Play{std::move(req)});
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return ended; });
  }
  handle.reset();
  task.join();
}

void BM_NdiClipTenSeconds(benchmark::State& state) {
  vorn::rt::start();
  char tmpl[] = "/tmp/vorn-ndi-bench.XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path clip = dir / "clip.mp4";
  const fs::path capture = dir / "capture.jsonl";
  const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x180:rate=30:duration=10 "
                           "-f lavfi -i sine=frequency=440:duration=10 -c:v libx264 -preset ultrafast "
                           "-pix_fmt yuv420p -c:a aac -shortest '" + clip.string() + "'";
  if (std::system(make.c_str()) != 0) {
    state.SkipWithError("ffmpeg could not make the clip");
    return;
  }
  ::setenv("VORN_NDI_STUB_RUNTIME", "present", 1);
  ::setenv("VORN_NDI_STUB_CAPTURE", capture.c_str(), 1);
  ::unsetenv("VORN_NDI_STUB_CLOCK");

  for (auto _ : state) {
    fs::remove(capture);
    play_clip_to_end(clip.string(), "bench", 30);

    size_t pictures = 0, audio = 0;
    int64_t first_ns = 0, last_ns = 0;
    bool in_clip = false;
    std::ifstream f(capture);
    std::string line;
    while (std::getline(f, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      const std::string type = j.value("type", "");
      if (type == "video" && !j.value("black", true)) {
        if (!in_clip) first_ns = j["ns"].get<int64_t>();
        in_clip = true;
        last_ns = j["ns"].get<int64_t>();
        ++pictures;
      } else if (type == "video") {
        in_clip = false;
      } else if (type == "audio" && in_clip) {
        ++audio;
      }
    }
    state.counters["pictures"] = static_cast<double>(pictures);
    state.counters["audio_frames"] = static_cast<double>(audio);
    state.counters["seconds"] = static_cast<double>(last_ns - first_ns) / 1e9;
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_NdiClipTenSeconds)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_NdiSyncFixtures(benchmark::State& state) {
  vorn::rt::start();
  char tmpl[] = "/tmp/vorn-ndi-sync.XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const auto clips = ndisync::make_sync_clips(dir);
  if (clips.empty()) {
    state.SkipWithError("ffmpeg could not make the sync clips");
    return;
  }
  ::setenv("VORN_NDI_STUB_RUNTIME", "present", 1);
  ::unsetenv("VORN_NDI_STUB_CLOCK");
  for (auto _ : state) {
    double worst = 0, worst_order = 0;
    size_t pairs = 0;
    for (const auto& clip : clips) {
      // A file of its own per clip: the stand-in keeps the one it has open while its name holds.
      const fs::path capture = dir / ("capture-" + std::to_string(pairs) + ".jsonl");
      ::setenv("VORN_NDI_STUB_CAPTURE", capture.c_str(), 1);
      play_clip_to_end(clip.path, clip.name, static_cast<uint32_t>(clip.fps));
      std::vector<nlohmann::json> records;
      std::ifstream f(capture);
      std::string line;
      while (std::getline(f, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) records.push_back(std::move(j));
      }
      const auto m = ndisync::measure_sync(records, clip.fps);
      if (m.pairs.size() != 2 || m.beeps != m.flashes) {
        state.SkipWithError(("no flash and beep pairs in " + clip.name).c_str());
        return;
      }
      worst = std::max(worst, m.worst_by_time_ms());
      worst_order = std::max(worst_order, m.worst_by_order_ms());
      pairs += m.pairs.size();
    }
    state.counters["worst_ms"] = worst;
    state.counters["worst_order_ms"] = worst_order;
    state.counters["pairs"] = static_cast<double>(pairs);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_NdiSyncFixtures)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
