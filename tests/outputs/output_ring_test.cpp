// What local readers get from the kvq outputs' rings. Beside a UDP receiver that cannot take
// every frame (1080p30 raw at fec_n 4 needs more than a frame interval on the wire) the ring
// still gets every frame on the clip's clock, and the frames the wire could not carry are
// reported once, in the log and to the operator. At a small output size the sound still fits the ring's slots.
#include <fmt/format.h>

#include "kvq/proto.h"
#include "kvq/shm.h"
#include "outputs/raw_playout.h"
#include "output_fixture.h"
#include "raw_clips.h"
#include "support/log_capture.h"
#include "support/sanitizer_time.h"
#include "tests/kvq/ring_view.h"

using namespace outtest;

namespace {

using kvqtest::RingReader;

constexpr uint32_t kW = 1920, kH = 1080;
constexpr uint64_t kInterval = 33'333'333;

}  // namespace

TEST(OutputRing, EveryRawFrameReachesTheRingWhileTheWireDropsSome) {
  vorn::testing::TempDir dir;
  const std::string clip = (dir / "hd.mp4").string();
  make_clip(fmt::format("-f lavfi -i testsrc2=size={}x{}:rate=30 -f lavfi -i sine=f=440:sample_rate=48000 -t 5 "
                        "-c:v libx264 -preset ultrafast -pix_fmt yuv420p",
                        kW, kH),
            clip);
  vorn::testing::LogCapture log({"vorn_ziru::kvq"});
  const std::string name = unique_name("ring-hd");
  auto made = vorn::kvq::KvqSender::create(
      vorn::kvq::KvqSenderConfig{.name = name, .width = kW, .height = kH, .fec_n = 4});
  ASSERT_TRUE(made.ok());
  const vorn::kvq::KvqSender sender = made.value();
  auto udp = probe({"recv", "--name", name, "--fec", "4", "--rcvbuf", "67108864", "--duration", "10"});
  ASSERT_TRUE(udp->wait_json("stream_info", 3s));
  for (auto until = Clock::now() + 3s; sender.udp_receivers() < 1 && Clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(sender.udp_receivers(), 1u);
  RingReader ring(vorn::kvq::shm_region_name(name));
  ASSERT_TRUE(ring.ok());

  auto [tx, rx] = vorn::bounded_channel<KvqCommand>(8);
  EventLog events;
  PlayoutContext ctx{.sender = sender,
                     .commands = rx,
                     .app = events.app(),
                     .volumes = std::make_shared<vorn::ClipVolumes>(),
                     .preview = std::make_shared<vorn::engine::PreviewSlot>(),
                     .width = kW,
                     .height = kH,
                     .time_base = MonoClock::now(),
                     .idle_frame = black_nv12_frame(kW, kH)};
  ClipOutcome o = kvq_play_clip(ctx, ClipRun{.path = clip, .id = "hd", .frame_rate = vorn::engine::FrameRate{30, 1}}, {});
  EXPECT_TRUE(o.is<ClipOutcome::Ended>());
  std::this_thread::sleep_for(200ms);
  ring.stop();
  sender.close_stream();
  sender.stop_control();

  std::vector<kvqtest::RingWrite> video;
  for (auto& w : ring.writes())
    if (w.kind == vorn::kvq::kShmKindVideo) video.push_back(w);
  ASSERT_GE(video.size(), 2u);
  // Every frame of the clip, on the grid: a frame this reader did not see is one it lost
  // itself (a starved reader on a loaded machine), never a gap in what was written.
  const uint64_t on_clock = (video.back().pts - video.front().pts) / kInterval + 1;
  EXPECT_GE(on_clock, 149u);
  EXPECT_LE(on_clock, 151u);
  uint64_t unseen = 0;
  for (size_t k = 1; k < video.size(); ++k) {
    const uint64_t step = video[k].pts - video[k - 1].pts;
    EXPECT_EQ(step % kInterval, 0u) << "frame " << k << " is off the grid";
    unseen += step / kInterval - 1;
  }
  EXPECT_LE(unseen, ring.overrun()) << "frames missing from the ring";
  EXPECT_GE(video.size(), 75u) << "the reader could hardly keep up: the check says little";

  // The wire carried what it could (about 26 of 30 a second) and nothing off the grid.
  size_t udp_frames = 0;
  for (auto& l : udp->out_lines()) {
    auto j = kvqtest::Child::parse(l);
    if (!j.is_object() || j.value("type", "") != "frame" || j["black"].get<bool>()) continue;
    ++udp_frames;
    EXPECT_EQ((j["pts"].get<uint64_t>() - video[0].pts) % kInterval, 0u);
  }
  // The wire is the first to lose out on a busy machine (27 and 52 of about 130 were seen
  // beside a full processor load, and an instrumented sender is slower still), so only that it
  // carries frames, and carries them on the grid, is asked of it here.
  EXPECT_GE(udp_frames, 1u);
  EXPECT_LT(udp_frames, on_clock) << "a frame needs more than an interval on the wire";
  size_t reports = 0;
  for (auto& l : log.lines()) {
    if (l.find("[KVQ] UDP receivers missed ") == std::string::npos) continue;
    ++reports;
    EXPECT_NE(l.find(fmt::format(" of {} frames of '{}'", on_clock, clip)), std::string::npos) << l;
  }
  // Uninstrumented, the wire cannot carry every frame, so the sender drops some and says so
  // once. An instrumented playout can fall behind the frame clock itself; its hand-off then
  // never fills, and the frames the receiver lacks are datagrams it lost, not drops to report.
  if (test_support::kTimeScale > 1.0) {
    EXPECT_LE(reports, 1u) << "once per clip at most";
  } else {
    EXPECT_EQ(reports, 1u) << "once per clip";
  }
  // The operator is told as often, with the reason and what would carry every frame.
  const auto told = events.named("vorn-notify");
  ASSERT_EQ(told.size(), reports);
  for (const auto& e : told) {
    EXPECT_EQ(e.payload["source"], "KVQ");
    EXPECT_EQ(e.payload["severity"], "warning");
    const std::string text = e.payload["message"];
    EXPECT_NE(text.find(fmt::format(" of {} frames of 'hd.mp4': a raw 1920x1080 frame at FEC 4 needs 37 ms on the wire",
                                    on_clock)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("H.264, a smaller output size or FEC off would carry every frame."), std::string::npos) << text;
  }
}

TEST(OutputRing, TheAudioOutputsSoundReachesTheRingAtASmallOutputSize) {
  vorn::testing::TempDir dir;
  const std::string tone = (dir / "tone.wav").string();
  make_clip("-f lavfi -i sine=f=440:sample_rate=48000:d=1 -ac 2", tone);
  kvqtest::StderrCapture err;
  EventLog events;
  auto volumes = std::make_shared<vorn::ClipVolumes>();
  const KvqOutputSpec spec{.name = unique_name("small") + " Audio", .width = 64, .height = 64, .audio_only = true};
  auto h = create_kvq_sender(spec, events.app(), volumes);
  RingReader ring(vorn::kvq::shm_region_name(spec.name));
  ASSERT_TRUE(ring.ok());
  vorn::outputs::send_kvq_command_blocking(*h, KvqCommand::Play{PlayRequest{.path = tone, .id = "tone"}});
  ASSERT_TRUE(events.wait("kvq-clip-ended", 1, 5s));
  ring.stop();
  close_output(h, volumes);
  size_t sound = 0;
  for (auto& w : ring.writes()) sound += w.kind == vorn::kvq::kShmKindAudio;
  // A second of sound in 33 ms chunks; what a starved reader missed was written all the same.
  EXPECT_GE(sound + ring.overrun(), 29u);
  EXPECT_GE(sound, 10u);
  EXPECT_EQ(err.text().find("frame too large"), std::string::npos) << err.text();
}
