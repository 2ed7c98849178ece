// The raw playout of a clip to one kvq-probe receiver on loopback.
// Targets: 10 s of 320x180 at 30/1: 300 +- 1 frames, every pts on the frame grid, arrival
// lateness against the deadline p99 < 5 ms. 1080p at fec_n 4 (one frame needs >= 37.2 ms on
// the wire): the delivered frames per second (about 26 expected) with the sound continuous.
// The receiver joins by the control port: nothing is announced, so this runs outside a test
// namespace too.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "outputs/raw_playout.h"
#include "support/testhost.h"
#include "tests/kvq/child.h"

using namespace std::chrono_literals;
using namespace vorn::outputs;

namespace {

struct Clip {
  std::string path;
  uint32_t width, height;
  double secs;
};

vorn::testing::TempDir& dir() {
  static auto* d = new vorn::testing::TempDir;
  return *d;
}

std::string make_clip(const std::string& name, const std::string& size, int secs) {
  const std::string out = (dir() / name).string();
  const std::string cmd = fmt::format(
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size={}:rate=30 -f lavfi -i "
      "sine=f=440:sample_rate=48000 -t {} -c:v libx264 -preset ultrafast -pix_fmt yuv420p '{}'",
      size, secs, out);
  if (std::system(cmd.c_str()) != 0) std::abort();
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void play_to_probe(benchmark::State& state, const Clip& clip, uint8_t fec_n) {
  auto made = vorn::kvq::KvqSender::create(vorn::kvq::KvqSenderConfig{
      .name = fmt::format("bench-raw-{}", ::getpid()), .width = clip.width, .height = clip.height, .fec_n = fec_n});
  if (!made.ok()) {
    state.SkipWithError("sender");
    return;
  }
  const vorn::kvq::KvqSender sender = made.value();
  auto [tx, rx] = vorn::bounded_channel<KvqCommand>(8);
  auto volumes = std::make_shared<vorn::ClipVolumes>();
  auto preview = std::make_shared<vorn::engine::PreviewSlot>();
  const auto idle = black_nv12_frame(clip.width, clip.height);

  for (auto _ : state) {
    kvqtest::Child probe({kvqtest::tool("kvq-probe"), "recv", "--ctrl", std::to_string(sender.ctrl_port()),
                          "--fec", std::to_string(fec_n), "--rcvbuf", "67108864", "--duration",
                          fmt::format("{}", clip.secs + 4)});
    if (!probe.wait_json("stream_info", 3s)) {
      state.SkipWithError("no receiver");
      break;
    }
    for (auto until = MonoClock::now() + 3s; sender.udp_receivers() < 1 && MonoClock::now() < until;)
      std::this_thread::sleep_for(5ms);
    const auto base = MonoClock::now();
    PlayoutContext ctx{.sender = sender,
                       .commands = rx,
                       .app = nullptr,
                       .volumes = volumes,
                       .preview = preview,
                       .width = clip.width,
                       .height = clip.height,
                       .time_base = base,
                       .idle_frame = idle};
    ClipRun run{.path = clip.path, .id = "bench", .frame_rate = vorn::engine::FrameRate{30, 1}};
    ClipOutcome outcome = kvq_play_clip(ctx, run, {});
    std::this_thread::sleep_for(500ms);
    if (!outcome.is<ClipOutcome::Ended>()) state.SkipWithError("the clip did not end");

    std::vector<uint64_t> pts, done_rx, audio_pts;
    size_t lost = 0;
    for (auto& l : probe.out_lines()) {
      auto j = kvqtest::Child::parse(l);
      if (!j.is_object()) continue;
      const std::string type = j.value("type", "");
      if (type == "frame" && !j["black"].get<bool>()) {
        pts.push_back(j["pts"].get<uint64_t>());
        done_rx.push_back(j["last_rx_ns"].get<uint64_t>());
      } else if (type == "lost") {
        ++lost;
      } else if (type == "audio") {
        audio_pts.push_back(j["pts"].get<uint64_t>());
      }
    }
    constexpr uint64_t kInterval = 33'333'333;
    size_t off_grid = 0;
    std::vector<double> late_ms;
    for (size_t k = 0; k < pts.size(); ++k) {
      const uint64_t since = pts[k] - pts[0];
      off_grid += since % kInterval != 0;
      // Against the first frame's arrival plus the frame's place on the clock.
      const double deadline = static_cast<double>(done_rx[0]) + static_cast<double>(since);
      late_ms.push_back(std::max(0.0, (static_cast<double>(done_rx[k]) - deadline) / 1e6));
    }
    size_t audio_gaps = 0;
    for (size_t j = 1; j < audio_pts.size(); ++j) audio_gaps += audio_pts[j] - audio_pts[j - 1] != kInterval;
    state.counters["frames"] = static_cast<double>(pts.size());
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["frames_per_s"] = static_cast<double>(pts.size()) / clip.secs;
    state.counters["off_grid"] = static_cast<double>(off_grid);
    state.counters["late_p99_ms"] = percentile(late_ms, 0.99);
    state.counters["audio_chunks"] = static_cast<double>(audio_pts.size());
    state.counters["audio_gaps"] = static_cast<double>(audio_gaps);
  }
  sender.stop_control();
}

void BM_RawPlayout320x180(benchmark::State& state) {
  static const Clip clip{make_clip("small.mp4", "320x180", 10), 320, 180, 10.0};
  play_to_probe(state, clip, 1);
}
BENCHMARK(BM_RawPlayout320x180)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawPlayout1080pFec4(benchmark::State& state) {
  static const Clip clip{make_clip("hd.mp4", "1920x1080", 5), 1920, 1080, 5.0};
  play_to_probe(state, clip, 4);
}
BENCHMARK(BM_RawPlayout1080pFec4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
