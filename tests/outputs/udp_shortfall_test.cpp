// What the operator is told when UDP receivers miss raw frames: the count, why (the wire's
// own time for a frame, or a sender that could not keep pace) and what would carry every
// frame; once per clip, not again on its loop restarts.
#include "outputs/udp_shortfall.h"

#include "output_fixture.h"

using namespace outtest;

namespace {

using Ns = std::chrono::nanoseconds;
constexpr Ns k30{33'333'333}, k25{40'000'000}, k60{16'666'666};

vorn::kvq::RawWireLoad load(uint8_t fec_n, Ns frame_interval) {
  return vorn::kvq::RawWireLoad{.pacing_interval = Ns(13'400), .frame_interval = frame_interval, .fec_n = fec_n};
}

}  // namespace

TEST(UdpShortfall, TextNamesTheWireTimeAndWhatWouldCarryEveryFrame) {
  struct Case {
    uint32_t w, h;
    uint8_t fec_n;
    Ns interval;
    std::string expected_tail;
  };
  const Case cases[] = {
      // 2,778 datagrams; FEC 8 (2,500, 33.5 ms) still does not fit, no parity (29.8 ms) does.
      {1920, 1080, 4, k30,
       "a raw 1920x1080 frame at FEC 4 needs 37 ms on the wire and a new one comes every 33 ms. "
       "H.264, a smaller output size or FEC off would carry every frame."},
      {1920, 1080, 1, k60,
       "a raw 1920x1080 frame without FEC needs 30 ms on the wire and a new one comes every 17 ms. "
       "H.264 or a smaller output size would carry every frame."},
      // 1,482 datagrams (19.9 ms) at FEC 2; 1,112 (14.9 ms) at FEC 8.
      {1280, 720, 2, k60,
       "a raw 1280x720 frame at FEC 2 needs 20 ms on the wire and a new one comes every 17 ms. "
       "H.264, a smaller output size or a lower FEC would carry every frame."},
      {2560, 1440, 4, k30,
       "a raw 2560x1440 frame at FEC 4 needs 66 ms on the wire and a new one comes every 33 ms. "
       "H.264 or a smaller output size would carry every frame."},
      // The wire has room: the frames were lost to a sender that could not keep pace.
      {1920, 1080, 4, k25,
       "a raw 1920x1080 frame at FEC 4 needs 37 ms on the wire, within the 40 ms between frames, but the "
       "sender could not keep pace: the machine is too busy to send them in time."},
      {1280, 720, 4, k30,
       "a raw 1280x720 frame at FEC 4 needs 17 ms on the wire, within the 33 ms between frames, but the "
       "sender could not keep pace: the machine is too busy to send them in time."},
  };
  for (const auto& c : cases) {
    const UdpShortfall s{.missed = 12, .frames = 120, .clip = "news.mp4", .width = c.w, .height = c.h,
                         .load = load(c.fec_n, c.interval)};
    EXPECT_EQ(udp_shortfall_text(s), "UDP receivers missed 12 of 120 frames of 'news.mp4': " + c.expected_tail);
  }
  // What the last frame really took (LZ4 made it smaller) counts over its size.
  auto lz4 = load(4, k30);
  lz4.packets = 1000;
  lz4.compress = true;
  EXPECT_NE(udp_shortfall_text(UdpShortfall{.missed = 1, .frames = 2, .clip = "c", .width = 1920, .height = 1080,
                                            .load = lz4})
                .find("frame with LZ4 at FEC 4 needs 13 ms on the wire, within the 33 ms"),
            std::string::npos);
}

TEST(UdpShortfall, TheOperatorIsToldOncePerClipNotOnItsLoopRestarts) {
  auto made = vorn::kvq::KvqSender::create(
      vorn::kvq::KvqSenderConfig{.name = unique_name("shortfall"), .width = 1920, .height = 1080, .fec_n = 4});
  ASSERT_TRUE(made.ok());
  const vorn::kvq::KvqSender sender = made.value();
  auto [tx, rx] = vorn::bounded_channel<KvqCommand>(8);
  EventLog events;
  const auto idle = black_nv12_frame(16, 16);
  const PlayoutContext ctx{.sender = sender,
                           .commands = rx,
                           .app = events.app(),
                           .volumes = std::make_shared<vorn::ClipVolumes>(),
                           .preview = std::make_shared<vorn::engine::PreviewSlot>(),
                           .width = 1920,
                           .height = 1080,
                           .time_base = MonoClock::now(),
                           .idle_frame = idle};
  const ClipRun a{.path = "/media/a.mp4", .id = "a"}, b{.path = "/media/b.mp4", .id = "b"};
  // (run, missed): a, its two loop restarts, b played whole, a again, b missing frames.
  const std::pair<const ClipRun*, uint64_t> runs[] = {{&a, 20}, {&a, 0}, {&a, 18}, {&b, 0}, {&a, 9}, {&b, 4}};
  for (const auto& [run, missed] : runs) report_udp_shortfall(ctx, *run, missed, 120, vorn::engine::FrameRate{30, 1});
  sender.stop_control();

  const auto told = events.named("vorn-notify");
  ASSERT_EQ(told.size(), 3u);
  const char* expected[] = {"missed 20 of 120 frames of 'a.mp4'", "missed 9 of 120 frames of 'a.mp4'",
                            "missed 4 of 120 frames of 'b.mp4'"};
  for (size_t i = 0; i < told.size(); ++i) {
    EXPECT_EQ(told[i].payload["source"], "KVQ");
    EXPECT_EQ(told[i].payload["severity"], "warning");
    EXPECT_NE(told[i].payload["message"].get<std::string>().find(expected[i]), std::string::npos)
        << told[i].payload.dump();
  }
}
