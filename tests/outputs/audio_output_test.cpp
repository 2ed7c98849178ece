// The kvq audio output end to end: the real sender, output thread, audio cache and decode,
// with kvq-probe receiving the stream.
#include <cstdlib>
#include <filesystem>

#include "tests/outputs/output_fixture.h"

namespace {

using namespace outtest;

TEST(AudioOutput, APlayedSineIsSentOnDriftFreeTicksAndEndsOnce) {
  const auto dir = std::filesystem::temp_directory_path() / unique_name("audio");
  std::filesystem::create_directories(dir);
  const std::string clip = (dir / "sine.wav").string();
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=1' "
                          "-ac 2 '" + clip + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  EventLog events;
  auto volumes = std::make_shared<vorn::ClipVolumes>();
  KvqOutputSpec spec{.name = unique_name("a"), .audio_only = true};
  auto h = create_kvq_sender(spec, events.app(), volumes);
  auto rx = probe({"recv", "--name", spec.name, "--duration", "1.5"});
  ASSERT_TRUE(rx->wait_json("stream_info", 3s));
  ASSERT_TRUE(wait_receivers(*h, 1));
  send_kvq_command_blocking(*h, KvqCommand::Play{PlayRequest{.path = clip, .id = "sine"}});
  ASSERT_TRUE(events.wait("kvq-clip-ended", 1, 3s));
  rx->wait_exit(4s);

  const auto lines = rx->out_lines();
  ASSERT_FALSE(lines.empty());
  std::vector<uint64_t> pts;
  size_t loud = 0;
  for (auto& l : lines) {
    auto j = kvqtest::Child::parse(l);
    if (!j.is_object() || j.value("type", "") != "audio") continue;
    EXPECT_EQ(j["floats"], 3200);
    EXPECT_LE(j["peak"].get<double>(), 0.51);
    loud += j["peak"].get<double>() > 0.1;
    pts.push_back(j["pts"].get<uint64_t>());
  }
  ASSERT_GE(pts.size(), 20u) << lines.front();
  for (size_t i = 1; i < pts.size(); ++i) EXPECT_EQ(pts[i] - pts[i - 1], 33'333'333u) << i;
  EXPECT_NEAR(static_cast<double>(loud), 30.0, 2.0);
  auto ended = events.named("kvq-clip-ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].payload, "sine");
  auto levels = events.named("kvq-audio-level");
  ASSERT_GE(levels.size(), 2u);
  EXPECT_GT(levels.front().payload.get<double>(), 0.0);
  EXPECT_EQ(levels.back().payload.get<double>(), 0.0);
  close_output(h, volumes);
  std::filesystem::remove_all(dir);
}

}  // namespace
