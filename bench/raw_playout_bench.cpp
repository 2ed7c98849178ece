// The raw playout of a clip to one kvq-probe receiver on loopback.
// Targets: 10 s of 320x180 at 30/1: 300 +- 1 frames, every pts on the frame grid, arrival
// lateness against the deadline p99 < 5 ms. 1080p at fec_n 4 (one frame needs >= 37.2 ms on
// the wire): the delivered frames per second (about 26 expected) with the sound continuous.
// BM_RawPlayout1080pFec4/R: the same to R receivers (one sendmmsg a datagram for all of them):
// frames_per_s is the slowest receiver's, wire_limit_fps what the pacing allows at most
// (2,778 datagrams x 13.4 us a frame). Target: 1 receiver >= 0.95 of the wire limit on a quiet
// machine, >= 0.9 with every other processor busy; 2 and 3 receivers >= 0.95 of one. It also
// reads the ring beside the UDP receivers: ring_frames, every frame of the clip
// (ring_expected), whatever the wire drops.
// BM_RawPlayout720pTwoReceivers: 720p30 raw at fec_n 4 (about 16.5 ms a frame on the wire)
// to two receivers: no frame lost, inter-frame jitter p99 <= 2 ms.
// BM_RawPlayout1080pTwoReceivers: VORN_BENCH_SECS (60) of 1080p30 at the default fec_n to two
// receivers, the on-air pacing figures: inter-frame interval jitter p99 <= 2 ms, no frame lost
// or late by more than one interval, sound continuous.
// BM_RawPlayout1080pUnderRemoteLoad: the same while wrk asks "/list/scene" of a remote-control
// server with 1,000 clips for the whole run; requests_per_s is wrk's figure (-1 without wrk).
// The receivers drain their sockets every millisecond (kvq-probe --batched) rather than being
// woken for each datagram: on loopback that wake-up is paid inside the sender's own sends.
// The receivers join by the control port: nothing is announced, so this runs outside a test
// namespace too.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kvq/pacing.h"
#include "outputs/raw_playout.h"
#include "model/settings.h"
#include "support/remote_fixture.h"
#include "support/stats.h"
#include "support/testhost.h"
#include "tests/kvq/child.h"
#include "tests/kvq/ring_view.h"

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

double bench_secs() {
  const char* v = std::getenv("VORN_BENCH_SECS");
  const double secs = v ? std::atof(v) : 60.0;
  return secs > 0 ? secs : 60.0;
}

void play_to_probe(benchmark::State& state, const Clip& clip, uint8_t fec_n, size_t receivers = 1,
                   bool read_ring = false) {
  const std::string name = fmt::format("bench-raw-{}", ::getpid());
  auto made = vorn::kvq::KvqSender::create(
      vorn::kvq::KvqSenderConfig{.name = name, .width = clip.width, .height = clip.height, .fec_n = fec_n});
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
    std::vector<std::unique_ptr<kvqtest::Child>> probes;
    bool joined = true;
    for (size_t r = 0; r < receivers; ++r) {
      probes.push_back(std::make_unique<kvqtest::Child>(std::vector<std::string>{
          kvqtest::tool("kvq-probe"), "recv", "--ctrl", std::to_string(sender.ctrl_port()), "--fec",
          std::to_string(fec_n), "--rcvbuf", "67108864", "--batched", "--duration", fmt::format("{}", clip.secs + 4)}));
      joined = joined && probes.back()->wait_json("stream_info", 3s);
    }
    if (!joined) {
      state.SkipWithError("no receiver");
      break;
    }
    for (auto until = MonoClock::now() + 3s; sender.udp_receivers() < receivers && MonoClock::now() < until;)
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
    std::optional<kvqtest::RingReader> ring;
    if (read_ring) ring.emplace(vorn::kvq::shm_region_name(name));
    ClipOutcome outcome = kvq_play_clip(ctx, run, {});
    std::this_thread::sleep_for(500ms);
    if (ring) {
      ring->stop();
      size_t video = 0;
      for (const auto& w : ring->writes()) video += w.kind == vorn::kvq::kShmKindVideo;
      state.counters["ring_frames"] = static_cast<double>(video);
      state.counters["ring_expected"] = std::round(clip.secs * 30);
      state.counters["ring_overrun"] = static_cast<double>(ring->overrun());
    }
    if (!outcome.is<ClipOutcome::Ended>()) state.SkipWithError("the clip did not end");

    constexpr uint64_t kInterval = 33'333'333;
    // The worst receiver's figures count: each one is an operator's screen.
    size_t frames = SIZE_MAX, lost = 0, off_grid = 0, late_frames = 0, audio_chunks = SIZE_MAX, audio_gaps = 0;
    double late_p99 = 0, jitter_p99 = 0;
    for (auto& probe : probes) {
      std::vector<uint64_t> pts, done_rx, audio_pts;
      size_t probe_lost = 0;
      for (auto& l : probe->out_lines()) {
        auto j = kvqtest::Child::parse(l);
        if (!j.is_object()) continue;
        const std::string type = j.value("type", "");
        if (type == "frame" && !j["black"].get<bool>()) {
          pts.push_back(j["pts"].get<uint64_t>());
          done_rx.push_back(j["last_rx_ns"].get<uint64_t>());
        } else if (type == "lost") {
          ++probe_lost;
        } else if (type == "audio") {
          audio_pts.push_back(j["pts"].get<uint64_t>());
        }
      }
      std::vector<double> late_ms, jitter_ms;
      size_t probe_off_grid = 0, probe_late = 0;
      for (size_t k = 0; k < pts.size(); ++k) {
        const uint64_t since = pts[k] - pts[0];
        probe_off_grid += since % kInterval != 0;
        // Against the first frame's arrival plus the frame's place on the clock.
        const double deadline = static_cast<double>(done_rx[0]) + static_cast<double>(since);
        const double late = std::max(0.0, (static_cast<double>(done_rx[k]) - deadline) / 1e6);
        late_ms.push_back(late);
        probe_late += late > static_cast<double>(kInterval) / 1e6;
        if (k > 0) {
          const double gap = static_cast<double>(done_rx[k]) - static_cast<double>(done_rx[k - 1]);
          const double expected = static_cast<double>(pts[k] - pts[k - 1]);
          jitter_ms.push_back(std::abs(gap - expected) / 1e6);
        }
      }
      // A frame the clock put out but the receiver never completed counts as lost too.
      const size_t expected_frames = pts.empty() ? 0 : static_cast<size_t>((pts.back() - pts.front()) / kInterval) + 1;
      probe_lost = std::max(probe_lost, expected_frames - std::min(expected_frames, pts.size()));
      size_t probe_gaps = 0;
      for (size_t j = 1; j < audio_pts.size(); ++j) probe_gaps += audio_pts[j] - audio_pts[j - 1] != kInterval;
      frames = std::min(frames, pts.size());
      lost = std::max(lost, probe_lost);
      off_grid = std::max(off_grid, probe_off_grid);
      late_frames = std::max(late_frames, probe_late);
      late_p99 = std::max(late_p99, vorn::bench::percentile(late_ms, 0.99));
      jitter_p99 = std::max(jitter_p99, vorn::bench::percentile(jitter_ms, 0.99));
      audio_chunks = std::min(audio_chunks, audio_pts.size());
      audio_gaps = std::max(audio_gaps, probe_gaps);
    }
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["frames_per_s"] = static_cast<double>(frames) / clip.secs;
    state.counters["off_grid"] = static_cast<double>(off_grid);
    state.counters["late_p99_ms"] = late_p99;
    state.counters["late_frames"] = static_cast<double>(late_frames);
    state.counters["jitter_p99_ms"] = jitter_p99;
    state.counters["audio_chunks"] = static_cast<double>(audio_chunks);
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
  play_to_probe(state, clip, 4, static_cast<size_t>(state.range(0)), /*read_ring=*/true);
  const auto on_wire = vorn::kvq::KvqTuning{}.pacing_interval *
                       static_cast<int64_t>(vorn::kvq::frame_packets(size_t{clip.width} * clip.height * 3 / 2, 4));
  state.counters["wire_limit_fps"] = 1e9 / static_cast<double>(on_wire.count());
}
BENCHMARK(BM_RawPlayout1080pFec4)->Arg(1)->Arg(2)->Arg(3)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawPlayout720pTwoReceivers(benchmark::State& state) {
  static const double secs = std::min(bench_secs(), 20.0);
  static const Clip clip{make_clip(fmt::format("hd720_{}s.mp4", secs), "1280x720", static_cast<int>(secs)), 1280, 720,
                         secs};
  play_to_probe(state, clip, 4, 2);
}
BENCHMARK(BM_RawPlayout720pTwoReceivers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawPlayout1080pTwoReceivers(benchmark::State& state) {
  static const double secs = bench_secs();
  static const Clip clip{make_clip(fmt::format("hd_{}s.mp4", secs), "1920x1080", static_cast<int>(secs)), 1920, 1080,
                         secs};
  play_to_probe(state, clip, vorn::Settings{}.kvq_fec_n, 2);
}
BENCHMARK(BM_RawPlayout1080pTwoReceivers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawPlayout1080pUnderRemoteLoad(benchmark::State& state) {
  static const double secs = bench_secs();
  static const Clip clip{make_clip(fmt::format("hd_{}s.mp4", secs), "1920x1080", static_cast<int>(secs)), 1920, 1080,
                         secs};
  static const std::uint16_t port = vorn::bench::start_list_server(1000);
  std::unique_ptr<kvqtest::Child> wrk;
  if (port && std::system("command -v wrk >/dev/null 2>&1") == 0)
    wrk = std::make_unique<kvqtest::Child>(std::vector<std::string>{
        "/bin/sh", "-c",
        fmt::format("exec wrk -t2 -c32 -d{}s http://127.0.0.1:{}/list/scene", static_cast<int>(secs) + 1, port)});
  play_to_probe(state, clip, vorn::Settings{}.kvq_fec_n, 2);
  double rps = -1;
  if (wrk) {
    wrk->wait_exit(std::chrono::milliseconds(static_cast<int64_t>(secs * 1000) + 10'000));
    for (const auto& l : wrk->out_lines())
      if (l.rfind("Requests/sec:", 0) == 0) rps = std::atof(l.c_str() + 13);
  }
  state.counters["requests_per_s"] = rps;
}
BENCHMARK(BM_RawPlayout1080pUnderRemoteLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
