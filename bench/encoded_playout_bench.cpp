// The encoded playout with the real encode thread and libx264 in its real-time set-up.
//   BM_Jitter360p: 640x360@30 for 10 s with KVQ_JITTER_LOG set; target: no "pacer starved"
//     line on a 2-core runner (counter "starved").
//   BM_Sustained1080p: 1080p@30 for 10 s to kvq-probe: units per second and each unit's
//     time from leaving the encode thread to reaching the receiver (p50/p99, printed).
// Run inside tests/netns-run.sh: the sender announces by multicast.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/runtime.h"
#include "kvq/child.h"
#include "outputs/encoded_playout.h"
#include "shell/headless.h"
#include "support/log_capture.h"

namespace {

using namespace vorn;
using namespace vorn::outputs;
using namespace std::chrono_literals;

// Returns the path of a ten-second clip with sound, or an empty string if ffmpeg fails, which
// callers must test. The process id in the name keeps parallel runs apart, and the caller removes
// the file.
std::string make_clip(const std::string& size, const std::string& name) {
  const auto path = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".mp4");
  const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + size +
                          ":rate=30 -f lavfi -i sine=f=440:sample_rate=48000 -t 10 -pix_fmt yuv420p '" +
                          path.string() + "'";
  return std::system(cmd.c_str()) == 0 ? path.string() : std::string();
}

// Owns all that a playout works with, so one object per iteration gives a fresh sender, queue and
// shell. The members must outlive play(), which runs on the caller's thread and returns once the
// clip has an outcome.
struct Run {
  engine::Nv12Frame idle;
  kvq::KvqSender sender;
  std::shared_ptr<ClipVolumes> volumes = std::make_shared<ClipVolumes>();
  engine::SharedPreviewSlot preview = std::make_shared<engine::PreviewSlot>();
  // No command is ever sent here. The sending end is kept as a member so that it lives as long as
  // rx does.
  Sender<KvqCommand> tx;
  Receiver<KvqCommand> rx;
  shell::HeadlessShell app;
  uint32_t w, h;

  Run(const std::string& name, uint32_t w_, uint32_t h_)
      : idle(black_nv12_frame(w_, h_)),
        sender(kvq::KvqSender::create(kvq::KvqSenderConfig{.name = name, .width = w_, .height = h_, .codec = 1,
                                                           .fec_n = 4})
                   .value()),
        w(w_),
        h(h_) {
    auto [t, r] = bounded_channel<KvqCommand>(kCommandQueueCapacity);
    tx = std::move(t);
    rx = std::move(r);
  }
  // Runs before any member is destroyed, so control stops while the sender and the rest are still
  // whole.
  ~Run() { sender.stop_control(); }

  ClipOutcome play(const std::string& path, const EncodedPlayoutSeams& seams) {
    PlayoutContext ctx{.sender = sender,
                       .commands = rx,
                       .app = &app,
                       .volumes = volumes,
                       .preview = preview,
                       .width = w,
                       .height = h,
                       .time_base = MonoClock::now(),
                       .idle_frame = idle};
    ClipRun run{.path = path, .id = "bench", .frame_rate = engine::FrameRate{30, 1}};
    // A GOP of 30 at 30 frames per second makes one key frame interval a second, and 8000 kbit/s
    // leaves about 267 kbit for each frame.
    EncodedStream stream{.encoder = {"libx264", false}, .codec = vorn::kvq::Codec::H264, .bitrate_kbps = 8000, .gop_size = 30};
    return kvq_play_encoded_clip(ctx, run, stream, seams);
  }
};

void BM_Jitter360p(benchmark::State& state) {
  const std::string clip = make_clip("640x360", "vorn-enc-360");
  if (clip.empty()) return state.SkipWithError("ffmpeg failed");
  ::setenv("KVQ_JITTER_LOG", "1", 1);
  for (auto _ : state) {
    // Set up before the Run, so that lines logged while the sender is being created are captured
    // too.
    testing::LogCapture log({"vorn_ziru::kvq"});
    Run r("bench-enc-360-" + std::to_string(::getpid()), 640, 360);
    r.play(clip, {});
    size_t starved = 0;
    // The comparison adds 1 for each line that holds the text, so the counter is a number of log
    // lines.
    for (auto& l : log.lines()) starved += l.find("(pacer starved)") != std::string::npos;
    state.counters["starved"] = static_cast<double>(starved);
  }
  ::unsetenv("KVQ_JITTER_LOG");
  std::filesystem::remove(clip);
}
BENCHMARK(BM_Jitter360p)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Sustained1080p(benchmark::State& state) {
  const std::string clip = make_clip("1920x1080", "vorn-enc-1080");
  if (clip.empty()) return state.SkipWithError("ffmpeg failed");
  for (auto _ : state) {
    const std::string name = "bench-enc-1080-" + std::to_string(::getpid());
    Run r(name, 1920, 1080);
    // The probe listens for 13 s: the clip's ten plus some room for start-up and for the last
    // units.
    kvqtest::Child rx({kvqtest::tool("kvq-probe"), "recv", "--name", name, "--duration", "13"});
    // Playing starts only once the probe has reported the stream. Units sent earlier could go
    // unseen, and the pairing by position further down needs the first one.
    rx.wait_json("stream_info", 3s);
    // Stamps each unit as it leaves the encode thread (wall clock, as the probe's receipt times).
    auto stamps = std::make_shared<std::vector<int64_t>>();
    auto mu = std::make_shared<std::mutex>();
    // Puts a relay between the encode thread and the playout: the job gets a new channel, and the
    // relay stamps each unit before passing it to the original sender.
    EncodedPlayoutSeams seams{.encode_thread = [stamps, mu](engine::EncodeJob job) {
      // With room for one unit the relay adds almost no buffering, so the encode thread is still
      // held back by the playout, and a stamp lies close to the moment the unit left.
      auto [tx, rx2] = bounded_channel<engine::EncodedUnit>(1);
      Sender<engine::EncodedUnit> out = std::move(job.unit_sender);
      job.unit_sender = std::move(tx);
      auto relay = std::thread([out = std::move(out), in = std::move(rx2), stamps, mu]() mutable {
        while (auto u = in.recv()) {
          {
            // Held for the stamp alone. The send below can block on a full queue and must not keep
            // the lock meanwhile.
            std::lock_guard l(*mu);
            stamps->push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
          }
          // A failed send means the playout has closed its end. Returning drops the relay's
          // receiver, so the encode thread's own sends fail in turn instead of blocking.
          if (!out.send(std::move(*u))) return;
        }
      });
      // The job takes the new sender with it, so the relay's recv() comes to its end once the
      // encode thread is done. Joining before this call would wait forever.
      engine::encoded_decode_thread(std::move(job));
      relay.join();
    }};
    const auto t0 = std::chrono::steady_clock::now();
    r.play(clip, seams);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The output is read after the probe has exited, so the list of lines is complete. The limit
    // of 15 s is longer than the probe's own 13 s.
    rx.wait_exit(15s);
    std::vector<int64_t> wire;
    size_t n = 0;
    std::lock_guard l(*mu);
    for (auto& line : rx.out_lines()) {
      auto j = kvqtest::Child::parse(line);
      if (!j.is_object() || j.value("type", "") != "frame") continue;
      // Units carry no shared number here: the n-th frame line is matched with the n-th stamp.
      // This holds while units arrive in order and without gaps; a missing one would set each
      // later match off by a unit, about 33 ms.
      if (n < stamps->size()) wire.push_back(j["first_rx_ns"].get<int64_t>() - (*stamps)[n]);
      ++n;
    }
    if (wire.empty()) {
      state.SkipWithError("no units received");
      break;
    }
    std::sort(wire.begin(), wire.end());
    state.counters["units"] = static_cast<double>(n);
    // secs covers the whole play() call, set-up included, but not the wait for the probe to exit.
    state.counters["units_per_s"] = static_cast<double>(n) / secs;
    state.counters["wire_p50_ms"] = static_cast<double>(wire[wire.size() / 2]) / 1e6;
    // With all 300 units of the clip the index is 300 * 99 / 100 = 297, which leaves two slower
    // units above it.
    state.counters["wire_p99_ms"] = static_cast<double>(wire[wire.size() * 99 / 100]) / 1e6;
  }
  std::filesystem::remove(clip);
}
BENCHMARK(BM_Sustained1080p)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
