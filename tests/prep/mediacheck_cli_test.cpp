// The preparation subcommands of the vorn-mediacheck test tool, as checks from outside use them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "media_fixtures.h"

using namespace prep_test;

namespace {

// Runs the tool and returns its exit status and captured standard output. If it cannot be run, the
// failure is recorded and an empty result returned, so the caller's own checks still follow.
vorn::ChildOutput mediacheck(std::vector<std::string> args) {
  vorn::ChildOptions o;
  o.argv = {std::string(VORN_TOOLS_DIR) + "/vorn-mediacheck"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.out = vorn::ChildStream::Pipe;
  auto r = run_task(vorn::run_child(o));
  if (!r.ok()) ADD_FAILURE() << r.error().alternate();
  return r.ok() ? std::move(*r) : vorn::ChildOutput{};
}

TEST(MediacheckCli, PrepSubcommands) {
  TempDir s;
  auto probe = mediacheck({"probe", media("v25.mp4")});
  ASSERT_TRUE(probe.status.success()) << probe.out;
  // The ordered variant keeps the printed key order, which the plain json type would sort by name.
  auto j = nlohmann::ordered_json::parse(probe.out);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"duration_secs", "video_codec", "width", "height", "fps_num", "fps_den",
                                            "audio_channels", "audio_only"}));
  EXPECT_EQ(j["fps_num"], 25);
  EXPECT_EQ(j["audio_only"], false);

  auto cover = nlohmann::json::parse(mediacheck({"probe", media("cover.mp3")}).out);
  // The attached picture does not count as a video stream, so the file is audio only.
  EXPECT_TRUE(cover["video_codec"].is_null());
  EXPECT_EQ(cover["audio_only"], true);

  auto missing = mediacheck({"probe", "missing.mp4"});
  EXPECT_EQ(missing.status.code, 1);
  EXPECT_EQ(missing.out, "error: ffprobe failed for missing.mp4\n");

  auto thumb = mediacheck({"thumb", media("v30.mp4"), s.str("T"), "ID", "--duration", "3"});
  ASSERT_TRUE(thumb.status.success()) << thumb.out;
  EXPECT_EQ(nlohmann::json::parse(thumb.out), s.str("T/ID.jpg"));
  // Reads the JPEG that the thumb run above wrote.
  EXPECT_EQ(mediacheck({"blank", s.str("T/ID.jpg")}).out, "false\n");
  // Ten seconds lies past the end of the 3 s clip, so there is no frame to take.
  auto past = mediacheck({"thumb-at", media("v30.mp4"), s.str("T"), "ID", "10"});
  EXPECT_TRUE(past.out.starts_with("error: thumbnail at 10.0s failed for ")) << past.out;

  // D/new does not exist yet, so the run has to create it. The cache holds 2000 peaks at 4 bytes
  // each, 8000 bytes.
  auto peaks = mediacheck({"peaks", media("a.wav"), "--cache", s.str("D/new"), "ID"});
  ASSERT_TRUE(peaks.status.success()) << peaks.out;
  EXPECT_EQ(nlohmann::json::parse(peaks.out).size(), 2000u);
  EXPECT_EQ(read_file(s.str("D/new/ID.peaks.bin")).size(), 8000u);
}

}  // namespace
