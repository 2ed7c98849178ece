// What the program relies on from the installed ffmpeg, ffprobe and yt-dlp: if a machine's
// builds stop behaving like this, these fail before any job quietly does.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "core/process.h"
#include "core/runtime.h"
#include "core/tools.h"
#include "support/run_task.h"

namespace {

vorn::ChildOutput run_tool(const std::string& name, std::vector<std::string> args) {
  vorn::ChildOptions o;
  o.argv = {vorn::tool_path(name)};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.out = vorn::ChildStream::Pipe;
  o.err = vorn::ChildStream::Pipe;
  auto r = test_support::run_task(vorn::run_child(o));
  if (!r.ok()) ADD_FAILURE() << name << ": " << r.error().alternate();
  return r.ok() ? std::move(*r) : vorn::ChildOutput{};
}

TEST(MediaTools, VersionSwitchesSucceed) {
  EXPECT_TRUE(run_tool("ffmpeg", {"-version"}).status.success());
  EXPECT_TRUE(run_tool("ffprobe", {"-version"}).status.success());
  EXPECT_TRUE(run_tool("yt-dlp", {"--version"}).status.success());
}

TEST(MediaTools, EncoderListingNamesVideoEncodersInSecondField) {
  auto r = run_tool("ffmpeg", {"-hide_banner", "-encoders"});
  ASSERT_TRUE(r.status.success());
  bool libx264 = false;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string flags, name;
    fields >> flags >> name;
    if (!flags.empty() && flags[0] == 'V' && name == "libx264") libx264 = true;
  }
  EXPECT_TRUE(libx264);
}

TEST(MediaTools, FloatPipeAndJsonReport) {
  // One second of mono at 4000 Hz is 4000 little-endian floats on standard output.
  auto pcm = run_tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-vn", "-ac",
                                 "1", "-ar", "4000", "-f", "f32le", "pipe:1"});
  ASSERT_TRUE(pcm.status.success()) << pcm.err;
  EXPECT_EQ(pcm.out.size(), 4000u * 4);

  auto probe = run_tool("ffprobe", {"-v", "quiet", "-print_format", "json", "-show_streams", "-show_format", "-f",
                                    "lavfi", "sine=frequency=440:duration=1"});
  ASSERT_TRUE(probe.status.success());
  auto doc = nlohmann::json::parse(probe.out);
  ASSERT_TRUE(doc["streams"].is_array());
  EXPECT_EQ(doc["streams"][0]["codec_type"], "audio");
  EXPECT_TRUE(doc["streams"][0]["channels"].is_number_unsigned());
  EXPECT_TRUE(doc["format"].is_object());

  // A missing input fails with a non-zero exit, which every caller reads as failure.
  EXPECT_FALSE(run_tool("ffprobe", {"-v", "quiet", "file:/nonexistent/x.mp4"}).status.success());
}

}  // namespace
