// The NDI output against the clocked stand-in: 10 s of a 30/1 clip should give 300 ± 2
// pictures and as many audio frames (± 2), paced by the runtime's video clock.
// Counters: pictures, audio_frames, seconds (wall time of the clip).
// BM_NdiSyncFixtures: the clips whose picture flashes where their sound beeps (sound later or
// earlier than the picture, a stream-copy cut, AAC/MP3/Opus priming, 25/1), each played once;
// worst_ms is the worst |sound - picture| by when the runtime got them, worst_order_ms the
// same on the clip's timeline as handed over (the target for both: <= 5 ms).
// BM_NdiStopAndEndToBlack: a clip stopped 20 times mid-play and played to its end 5 times;
// stop_worst_ms / stop_median_ms from the Stop to the slot of the clock the first black takes,
// end_worst_ms from the last picture's slot to the black's (the target for both: one frame
// interval, 33.3 ms).
// BM_NdiLoopJoints: 10 s of a 2 s loop with in and out points; longest_gap_ms between the
// slots of two pictures in a row (target: one frame interval), repeated and missing pictures
// at the joints (target 0), sound blocks not one per picture (target 0).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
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

// The NDI output on its own thread at 320x180, driven by commands, its clip ends counted.
class BenchOutput {
 public:
  BenchOutput() {
    shell_.listen("ndi-clip-ended", [this](const std::string&) {
      std::lock_guard lock(mu_);
      ++ended_;
      cv_.notify_all();
    });
    auto [handle, commands] = new_ndi_handle();
    handle_ = std::move(handle);
    task_ = std::thread([this, rx = std::move(commands)]() mutable {
      ndi_output_task(NdiOutputInputs{.announce_name = "Bench",
                                      .width = 320,
                                      .height = 180,
                                      .commands = std::move(rx),
                                      .app = &shell_,
                                      .clip_volumes = std::make_shared<vorn::ClipVolumes>(),
                                      .loop_overrides = handle_->loop_overrides});
    });
  }
  ~BenchOutput() {
    handle_.reset();
    task_.join();
  }
  void send(NdiCommand c) { send_ndi_command_blocking(*handle_, std::move(c)); }
  // Waits (up to 20 s) until `n` clips have ended.
  bool wait_ended(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return ended_ >= n; });
  }

 private:
  vorn::shell::HeadlessShell shell_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t ended_ = 0;
  std::shared_ptr<NdiOutputHandle> handle_;
  std::thread task_;
};

PlayRequest clip_request(const std::string& path, double in, std::optional<double> out, bool loop) {
  return PlayRequest{.end_secs = out,
                     .path = path,
                     .id = "bench",
                     .start_secs = in,
                     .in_secs = in,
                     .frame_rate = vorn::engine::FrameRate{30, 1},
                     .audio_only = false,
                     .loop_enabled = loop};
}

std::vector<nlohmann::json> read_records(const fs::path& capture) {
  std::vector<nlohmann::json> out;
  std::ifstream f(capture);
  std::string line;
  while (std::getline(f, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

bool clip_picture(const nlohmann::json& j) { return j.value("type", "") == "video" && !j.value("black", true); }

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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

// A 4 s clip at 30/1 whose picture says its frame number (grey 16 + 2n), with a tone.
bool make_numbered_clip(const fs::path& clip) {
  const std::string make =
      "ffmpeg -nostdin -v error -y -f lavfi -i \"color=c=black:s=64x36:r=30:d=4,format=gray,geq=lum='16+2*N'\" "
      "-f lavfi -i sine=frequency=440:duration=4 -ac 2 -c:v libx264 -qp 0 -g 12 -pix_fmt yuv420p -c:a aac '" +
      clip.string() + "'";
  return std::system(make.c_str()) == 0;
}

// A scratch folder with the numbered clip, the clocked stand-in capturing into it; none
// (the benchmark skipped) when ffmpeg cannot make the clip.
struct NumberedRig {
  fs::path dir, clip, capture;
};
std::optional<NumberedRig> numbered_rig(benchmark::State& state) {
  vorn::rt::start();
  char tmpl[] = "/tmp/vorn-ndi-bench.XXXXXX";
  NumberedRig rig{.dir = ::mkdtemp(tmpl), .clip = {}, .capture = {}};
  rig.clip = rig.dir / "clip.mp4";
  rig.capture = rig.dir / "capture.jsonl";
  if (!make_numbered_clip(rig.clip)) {
    state.SkipWithError("ffmpeg could not make the clip");
    return std::nullopt;
  }
  ::setenv("VORN_NDI_STUB_RUNTIME", "present", 1);
  ::setenv("VORN_NDI_STUB_CAPTURE", rig.capture.c_str(), 1);
  ::unsetenv("VORN_NDI_STUB_CLOCK");
  return rig;
}

void BM_NdiStopAndEndToBlack(benchmark::State& state) {
  const auto rig = numbered_rig(state);
  if (!rig) return;
  const fs::path& clip = rig->clip;
  const fs::path& capture = rig->capture;
  // The slot of the first black picture after `from`, and of the last clip picture before it.
  auto black_after = [](const std::vector<nlohmann::json>& all, size_t from) -> std::pair<int64_t, int64_t> {
    int64_t last = 0;
    for (size_t i = from; i < all.size(); ++i) {
      if (clip_picture(all[i])) last = all[i]["due_ns"];
      else if (all[i].value("type", "") == "video" && last) return {last, all[i]["due_ns"]};
    }
    return {last, 0};
  };
  for (auto _ : state) {
    fs::remove(capture);
    BenchOutput out;
    std::vector<double> stops, ends;
    size_t ended = 0;
    for (int i = 0; i < 20; ++i) {
      const size_t before = read_records(capture).size();
      out.send(NdiCommand::Play{clip_request(clip.string(), 0.0, std::nullopt, false)});
      // Stopped somewhere in a frame interval, 0.3 to 0.6 s in.
      std::this_thread::sleep_for(300ms + std::chrono::milliseconds(i * 17 % 300));
      const int64_t stop_at = now_ns();
      out.send(NdiCommand::Stop{});
      std::this_thread::sleep_for(150ms);
      const auto [last, black] = black_after(read_records(capture), before);
      if (last && black) stops.push_back(static_cast<double>(black - stop_at) / 1e6);
    }
    for (int i = 0; i < 5; ++i) {
      const size_t before = read_records(capture).size();
      out.send(NdiCommand::Play{clip_request(clip.string(), 3.5, std::nullopt, false)});
      if (!out.wait_ended(++ended)) break;
      std::this_thread::sleep_for(100ms);
      const auto [last, black] = black_after(read_records(capture), before);
      if (last && black) ends.push_back(static_cast<double>(black - last) / 1e6);
    }
    if (stops.empty() || ends.empty()) {
      state.SkipWithError("no black after a clip");
      return;
    }
    std::sort(stops.begin(), stops.end());
    state.counters["stop_worst_ms"] = stops.back();
    state.counters["stop_median_ms"] = stops[stops.size() / 2];
    state.counters["end_worst_ms"] = *std::max_element(ends.begin(), ends.end());
    state.counters["stops"] = static_cast<double>(stops.size());
  }
  fs::remove_all(rig->dir);
}
BENCHMARK(BM_NdiStopAndEndToBlack)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_NdiLoopJoints(benchmark::State& state) {
  const auto rig = numbered_rig(state);
  if (!rig) return;
  const fs::path& clip = rig->clip;
  const fs::path& capture = rig->capture;
  constexpr int kFirst = 30, kLast = 89;  // in 1.0, out 3.0
  for (auto _ : state) {
    fs::remove(capture);
    {
      BenchOutput out;
      out.send(NdiCommand::Play{clip_request(clip.string(), 1.0, 3.0, true)});
      std::this_thread::sleep_for(10s);
      out.send(NdiCommand::Stop{});
      std::this_thread::sleep_for(100ms);
    }
    const auto all = read_records(capture);
    int64_t previous = 0, longest = 0;
    int expected = kFirst;
    size_t repeated = 0, missing = 0, joints = 0, pictures = 0, sound_faults = 0, blocks_since = 1;
    for (const auto& j : all) {
      if (j.value("type", "") == "audio" && previous) ++blocks_since;
      if (!clip_picture(j)) continue;
      const int n = static_cast<int>(std::lround((j["centre"][2].get<double>() - 16) / 2));
      if (pictures++ > 0) {
        if (n == expected - 1 || (expected == kFirst && n == kLast)) ++repeated;
        else if (n != expected) ++missing;
        if (blocks_since != 1) ++sound_faults;
      }
      if (n == kLast) ++joints;
      expected = n == kLast ? kFirst : n + 1;
      const int64_t slot = j["due_ns"];
      if (previous) longest = std::max(longest, slot - previous);
      previous = slot;
      blocks_since = 0;
    }
    state.counters["longest_gap_ms"] = static_cast<double>(longest) / 1e6;
    state.counters["repeated"] = static_cast<double>(repeated);
    state.counters["missing"] = static_cast<double>(missing);
    state.counters["sound_faults"] = static_cast<double>(sound_faults);
    state.counters["joints"] = static_cast<double>(joints);
  }
  fs::remove_all(rig->dir);
}
BENCHMARK(BM_NdiLoopJoints)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
