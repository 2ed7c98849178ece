// The encoder opened ahead of the next clip: it serves only the configuration it was
// opened for, goes to one clip, starts that clip on a keyframe, and a changed encoding or a
// failed open leaves the clip to open its own.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/spare_encoder.h"

using namespace vorn::engine;

namespace {

VideoEncoderConfig small_h264() {
  return VideoEncoderConfig{.name = "libx264",
                            .width = 320,
                            .height = 180,
                            .fps = {30, 1},
                            .bitrate_kbps = 1000,
                            .gop = 30,
                            .vaapi = false};
}

// Encodes one grey picture; whether the encoder's first packet is a keyframe.
bool first_packet_is_key(VideoEncoder& enc) {
  const size_t w = static_cast<size_t>(enc.ctx->width), h = static_cast<size_t>(enc.ctx->height);
  Nv12Frame grey(w * h * 3 / 2, 128);
  ff::FramePtr sw;
  auto input = prepare_encoder_frame(enc, grey, 0, sw);
  if (!input || avcodec_send_frame(enc.ctx.get(), *input) < 0) return false;
  (void)avcodec_send_frame(enc.ctx.get(), nullptr);
  ff::PacketPtr pkt(av_packet_alloc());
  if (avcodec_receive_packet(enc.ctx.get(), pkt.get()) < 0) return false;
  return (pkt->flags & AV_PKT_FLAG_KEY) != 0;
}

struct CountingOpener {
  std::shared_ptr<std::atomic<int>> opens = std::make_shared<std::atomic<int>>(0);
  bool fail = false;
  SpareEncoder::Opener fn() const {
    return [opens = opens, fail = fail](const VideoEncoderConfig& cfg) -> vorn::Result<VideoEncoder> {
      ++*opens;
      if (fail) return vorn::Error("no encoder here");
      return open_video_encoder(cfg);
    };
  }
};

TEST(SpareEncoder, ServesOnlyItsOwnConfigurationOnceAndStartsOnAKeyframe) {
  CountingOpener opener;
  auto spare = SpareEncoder::make(opener.fn());
  spare->prepare(small_h264());
  spare->prepare(small_h264());  // held or opening already: not opened twice

  struct Other {
    const char* what;
    VideoEncoderConfig cfg;
  };
  std::vector<Other> others;
  auto with = [](auto change) {
    VideoEncoderConfig c = small_h264();
    change(c);
    return c;
  };
  others.push_back({"another encoder", with([](auto& c) { c.name = "libx265"; })});
  others.push_back({"another width", with([](auto& c) { c.width = 640; })});
  others.push_back({"another height", with([](auto& c) { c.height = 360; })});
  others.push_back({"another rate", with([](auto& c) { c.fps = {30000, 1001}; })});
  others.push_back({"another bitrate", with([](auto& c) { c.bitrate_kbps = 2000; })});
  others.push_back({"another GOP", with([](auto& c) { c.gop = 60; })});
  for (const auto& o : others) EXPECT_FALSE(spare->take(o.cfg)) << o.what;

  auto taken = spare->take(small_h264());
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->ctx->width, 320);
  EXPECT_TRUE(first_packet_is_key(*taken));
  EXPECT_FALSE(spare->take(small_h264()));  // one clip only
  EXPECT_EQ(opener.opens->load(), 1);
  EXPECT_EQ(spare->last_rate(), (FrameRate{30, 1}));
}

TEST(SpareEncoder, ANewEncodingReplacesTheSpareAndAClearDropsIt) {
  CountingOpener opener;
  auto spare = SpareEncoder::make(opener.fn());
  VideoEncoderConfig wide = small_h264();
  wide.width = 640;
  wide.height = 360;
  wide.fps = {25, 1};
  spare->prepare(small_h264());
  spare->prepare(wide);
  EXPECT_FALSE(spare->take(small_h264()));
  auto taken = spare->take(wide);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->ctx->width, 640);
  EXPECT_EQ(taken->ctx->height, 360);
  EXPECT_TRUE(first_packet_is_key(*taken));
  EXPECT_EQ(spare->last_rate(), (FrameRate{25, 1}));

  spare->prepare(small_h264());
  spare->clear();
  EXPECT_FALSE(spare->take(small_h264()));
  // Cleared, the same configuration is opened again when asked.
  spare->prepare(small_h264());
  EXPECT_TRUE(spare->take(small_h264()));
  EXPECT_EQ(opener.opens->load(), 4);
}

TEST(SpareEncoder, AFailedOpenLeavesTheClipItsOwnAndIsTriedAgain) {
  CountingOpener opener;
  opener.fail = true;
  auto spare = SpareEncoder::make(opener.fn());
  spare->prepare(small_h264());
  EXPECT_FALSE(spare->take(small_h264()));  // waits for the open, which failed
  spare->prepare(small_h264());
  EXPECT_FALSE(spare->take(small_h264()));
  EXPECT_EQ(opener.opens->load(), 2);
}

}  // namespace
