// Volume, loop, end point and stop reaching clips that really play: the program's own kvq
// outputs (NDI off) on small lavfi clips, its events, and kvq-probe as the receiver.
#include <unistd.h>

#include <cstdlib>

#include "playback/host_fixture.h"

namespace {

using namespace playback_host;
using Clock = std::chrono::steady_clock;

// Each clip is made the first time a test of this process asks for it.
const fs::path& clip_dir() {
  static TempDir* dir = new TempDir;
  return dir->path();
}

std::string lavfi(const std::string& name, const std::string& input, const std::string& codec) {
  const std::string path = (clip_dir() / name).string();
  if (fs::exists(path)) return path;
  const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i '" + input + "' " + codec + " '" + path + "'";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  return path;
}

const std::string kH264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p";
std::string video3() { return lavfi("three.mp4", "testsrc=size=320x180:rate=30:duration=3", kH264); }
std::string video10() { return lavfi("ten.mp4", "testsrc=size=320x180:rate=30:duration=10", kH264); }
std::string sine() {
  return lavfi("sine.wav", "aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):c=stereo:s=48000:d=10", "");
}

struct LiveHost : HostFixture {
  std::string name = fmt::format("Transport {}", ::getpid());

  void start_live(std::vector<MediaItem> media) {
    vorn::Settings s;
    s.announce_name = name;
    s.output_width = 320;
    s.output_height = 180;
    s.ndi_enabled = false;
    settings = s;
    start(media, {});
  }
  std::optional<json> event(const std::string& name, std::chrono::milliseconds within) {
    return host->wait_event(name, within);
  }
  // kvq-probe receiving the program's video output for `secs`.
  HostOptions probe_options(int secs) const {
    return HostOptions{.program = vorn::testing::tool_path("kvq-probe"),
                       .args = {"recv", "--name", name, "--duration", std::to_string(secs)}};
  }
  static auto of_type(std::string type) {
    return [type](const json& j) { return j.value("type", "") == type; };
  }
  static auto frame(bool black) {
    return [black](const json& j) { return j.value("type", "") == "frame" && j["black"] == black; };
  }
  // Whether the video output counts a validated receiver within the time.
  bool receiver_taken(std::chrono::milliseconds within) {
    for (const auto until = Clock::now() + within; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      auto status = call("get_output_status");
      if (ok(status) && status["ok"].value("kvq_video_receivers", 0) >= 1) return true;
    }
    return false;
  }
  // Every event of that name within the time.
  int count_events(const std::string& name, std::chrono::milliseconds during) {
    int n = 0;
    const auto end = Clock::now() + during;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0 || !event(name, left)) return n;
      ++n;
    }
  }
};

TEST_F(LiveHost, AVolumeChangeIsHeardWithinTwoChunksWithoutANewPlay) {
  start_live({item("s", MediaKind::local_audio, 10.0, sine())});
  ASSERT_TRUE(ok(call("play_to_ndi", {{"id", "s"}})));
  bool loud = false;
  std::vector<double> seen;
  for (int i = 0; i < 50 && !loud; ++i) {
    auto level = event("kvq-audio-level", 3s);
    ASSERT_TRUE(level);
    seen.push_back(level->get<double>());
    loud = seen.back() > 0.45;
  }
  ASSERT_TRUE(loud) << ::testing::PrintToString(seen);
  ASSERT_TRUE(ok(call("set_clip_volume", {{"id", "s"}, {"vol", 0.5}})));
  // The levels that came out before the reply were measured before the change.
  host->forget_events("kvq-audio-level");
  std::vector<double> after;
  for (int i = 0; i < 5; ++i) {
    auto level = event("kvq-audio-level", 2s);
    ASSERT_TRUE(level);
    after.push_back(level->get<double>());
  }
  for (std::size_t i = 2; i < after.size(); ++i) EXPECT_NEAR(after[i], 0.25, 0.025) << i;
}

TEST_F(LiveHost, LoopingSwitchedOffDuringTheFirstPassEndsTheClipOnce) {
  auto v = item("loop", MediaKind::local_video, 3.0, video3());
  v.loop_mode = true;
  start_live({v});
  ASSERT_TRUE(ok(call("play_to_ndi", {{"id", "loop"}})));
  std::this_thread::sleep_for(800ms);
  ASSERT_TRUE(ok(call("set_loop_mode", {{"id", "loop"}, {"enabled", false}})));
  // Still looping, it would never end; ended, it must not come back for a second pass.
  auto ended = event("kvq-clip-ended", 3500ms);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, "loop");
  EXPECT_EQ(count_events("kvq-clip-ended", 500ms), 0);
}

// Timed from the clip's first picture at the receiver: the output's own start-up (opening
// and probing the file) comes before the clip's clock starts.
TEST_F(LiveHost, AnEndPointSentDuringPlayEndsTheClipThere) {
  start_live({item("ten", MediaKind::local_video, 10.0, video10())});
  Host probe(probe_options(4));
  ASSERT_TRUE(probe.start());
  ASSERT_TRUE(probe.wait_for(of_type("stream_info"), 4s));
  // The receiver must be taken before the fire: a clip's first pictures sent before that
  // reach no one, and the clip's clock would start before the first picture seen.
  ASSERT_TRUE(receiver_taken(4s));
  ASSERT_TRUE(ok(call("play_to_ndi", {{"id", "ten"}})));
  auto first = probe.wait_for(frame(false), 3s);
  ASSERT_TRUE(first);
  const auto on_air = Clock::now();
  std::this_thread::sleep_until(on_air + 500ms);
  ASSERT_TRUE(ok(call("set_ndi_end", {{"id", "ten"}, {"endSecs", 2.0}})));
  auto ended = event("kvq-clip-ended", 4s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, "ten");
  EXPECT_NEAR(std::chrono::duration<double>(Clock::now() - on_air).count(), 2.0, 0.1);
}

TEST_F(LiveHost, StopVideoBringsBackTheIdleBlackPicture) {
  start_live({item("ten", MediaKind::local_video, 10.0, video10())});
  Host probe(probe_options(3));
  ASSERT_TRUE(probe.start());
  ASSERT_TRUE(probe.wait_for(of_type("stream_info"), 4s));
  ASSERT_TRUE(ok(call("play_to_ndi", {{"id", "ten"}})));
  ASSERT_TRUE(probe.wait_for(frame(false), 3s));
  ASSERT_TRUE(ok(call("stop_video")));
  EXPECT_TRUE(probe.wait_for(frame(true), 2s));
}

}  // namespace

namespace {

// A clip fired again once it has ended plays again: the output that ran it once must be
// able to run it a second time (and a third) without the program falling over.
TEST_F(LiveHost, AClipFiredAgainAfterItEndedPlaysAgain) {
  start_live({item("three", MediaKind::local_video, 3.0, video3())});
  Host probe(probe_options(10));
  ASSERT_TRUE(probe.start());
  ASSERT_TRUE(probe.wait_for(of_type("stream_info"), 4s));
  for (int run = 0; run < 2; ++run) {
    // Past the double-press guard, which only holds for 300 ms.
    ASSERT_TRUE(ok(call("play_to_ndi", {{"id", "three"}, {"force", true}}))) << run;
    auto ended = event("kvq-clip-ended", 6s);
    ASSERT_TRUE(ended) << "run " << run;
    EXPECT_EQ(*ended, "three");
  }
  ASSERT_TRUE(ok(call("get_output_status"))) << "the program did not survive";
}

}  // namespace
