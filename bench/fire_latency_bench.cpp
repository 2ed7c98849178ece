// Fire latency on air: play_to_ndi sent to the test host (the real start-up, dispatcher and
// outputs) until kvq-probe has the first picture that is not black on the kvq video output
// (the kernel receive time of its last datagram), and for an audio clip the first chunk with
// sound on the kvq audio stream. Targets: median <= 50 ms, p99 <= 100 ms. The library
// holds 2,000 further items; the busy runs send three renames (three state-file writes)
// just ahead of every fire.
// Run inside tests/netns-run.sh: the outputs announce by multicast.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "kvq/child.h"
#include "model/records.h"
#include "model/state_file.h"
#include "support/testhost.h"

using namespace std::chrono_literals;

namespace {

constexpr int kFires = 15;
constexpr int kFillerItems = 2000;
constexpr int kRenamesPerFire = 3;


uint64_t wall_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// The item the host added for `path`, once its metadata job has finished.
std::string add_clip(vorn::testing::Host& host, const std::string& path) {
  auto r = host.call("add_local_media", {{"path", path}});
  if (!r || !r->contains("ok")) return "";
  for (int i = 0; i < 500; ++i) {
    auto n = host.call("job_count");
    if (n && (*n)["ok"] == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  return (*r)["ok"].value("id", "");
}

struct Rig {
  vorn::testing::TempDir home;
  std::string video, audio;
  vorn::testing::Host host{vorn::testing::HostOptions{.home = home.path().string()}};
  std::string name;
  bool ok = false;

  Rig() {
    const std::string v = (home.path() / "fire.mp4").string(), a = (home.path() / "fire.wav").string();
    const std::string make = fmt::format(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i sine=f=440 -t 3 "
        "-c:v libx264 -preset ultrafast -pix_fmt yuv420p '{}' && ffmpeg -nostdin -v error -y -f lavfi -i "
        "sine=f=440:sample_rate=48000 -t 3 -ac 2 '{}'",
        v, a);
    if (std::system(make.c_str()) != 0 || !write_filler_library() || !host.start()) return;
    auto settings = host.call("get_settings");
    if (!settings || !settings->contains("ok")) return;
    name = (*settings)["ok"].value("announce_name", "");
    video = add_clip(host, v);
    audio = add_clip(host, a);
    ok = !name.empty() && !video.empty() && !audio.empty();
  }

  bool write_filler_library() const {
    vorn::State lib;
    for (int i = 0; i < kFillerItems; ++i) {
      vorn::MediaItem m;
      m.id = fmt::format("filler-{}", i);
      m.name = m.id;
      m.kind = vorn::MediaKind::local_video;
      m.source = "/srv/show/" + m.id + ".mov";
      m.local_path = m.source;
      m.duration_secs = 30.0;
      lib.media.push_back(std::move(m));
    }
    const auto dir = home.path() / ".local/share/vorn-ziru";
    std::filesystem::create_directories(dir);
    std::ofstream f(dir / "vorn-ziru.json");
    f << vorn::state_file_text(lib);
    return static_cast<bool>(f);
  }
};

// Fires `id` kFires times; `arrived` finds the first probe line on air after the fire.
template <class Arrived>
void fire_latency(benchmark::State& state, const std::string& stream_suffix, bool video, bool busy, Arrived arrived) {
  static Rig* rig = new Rig;
  if (!rig->ok) {
    state.SkipWithError("the test host or its clips could not be set up");
    return;
  }
  for (auto _ : state) {
    kvqtest::Child probe({kvqtest::tool("kvq-probe"), "recv", "--name", rig->name + stream_suffix, "--duration",
                          std::to_string(kFires * 2 + 10)});
    if (!probe.wait_json("stream_info", 5s)) {
      state.SkipWithError("the receiver found no stream");
      return;
    }
    std::vector<double> ms;
    for (int i = 0; i < kFires; ++i) {
      // Answers are not awaited: the writes are under way as the fire arrives.
      for (int k = 0; busy && k < kRenamesPerFire; ++k)
        rig->host.send("rename_media", {{"id", fmt::format("filler-{}", (i * kRenamesPerFire + k) % kFillerItems)},
                                        {"name", fmt::format("Renamed {} {}", i, k)}});
      const uint64_t t0 = wall_ns();
      auto reply = rig->host.call("play_to_ndi", {{"id", video ? rig->video : rig->audio}, {"force", true}});
      if (!reply || !reply->contains("ok")) {
        state.SkipWithError(fmt::format("play_to_ndi: {}", reply ? reply->dump() : "no answer").c_str());
        return;
      }
      auto line = probe.wait_line(
          [&](const std::string& l) {
            auto j = kvqtest::Child::parse(l);
            return j.is_object() && arrived(j, t0);
          },
          3s);
      if (line) {
        const nlohmann::json j = kvqtest::Child::parse(*line);
        const uint64_t at = video ? j["last_rx_ns"].get<uint64_t>() : j["first_rx_ns"].get<uint64_t>();
        ms.push_back(static_cast<double>(at - t0) / 1e6);
      }
      rig->host.call(video ? "stop_video" : "stop_audio");
      std::this_thread::sleep_for(400ms);
    }
    if (ms.empty()) {
      // Say what the receiver did see, so a miss can be told from a slow start.
      const auto lines = probe.out_lines();
      for (size_t k = lines.size() > 5 ? lines.size() - 5 : 0; k < lines.size(); ++k)
        fmt::print(stderr, "probe: {}\n", lines[k]);
    }
    state.counters["fires"] = kFires;
    state.counters["seen"] = static_cast<double>(ms.size());
    state.counters["median_ms"] = percentile(ms, 0.5);
    state.counters["p99_ms"] = percentile(ms, 0.99);
  }
}

bool first_picture(const nlohmann::json& j, uint64_t t0) {
  return j.value("type", "") == "frame" && !j["black"].get<bool>() && j["last_rx_ns"].get<uint64_t>() > t0;
}
bool first_sound(const nlohmann::json& j, uint64_t t0) {
  return j.value("type", "") == "audio" && j["peak"].get<double>() > 0.01 && j["first_rx_ns"].get<uint64_t>() > t0;
}

void BM_FireVideoToFirstPicture(benchmark::State& state) { fire_latency(state, "", true, false, first_picture); }
BENCHMARK(BM_FireVideoToFirstPicture)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FireAudioToFirstSound(benchmark::State& state) { fire_latency(state, " Audio", false, false, first_sound); }
BENCHMARK(BM_FireAudioToFirstSound)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FireVideoToFirstPictureBusyLibrary(benchmark::State& state) {
  fire_latency(state, "", true, true, first_picture);
}
BENCHMARK(BM_FireVideoToFirstPictureBusyLibrary)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FireAudioToFirstSoundBusyLibrary(benchmark::State& state) {
  fire_latency(state, " Audio", false, true, first_sound);
}
BENCHMARK(BM_FireAudioToFirstSoundBusyLibrary)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
