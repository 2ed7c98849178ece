// Proxy transcoding with the real ffmpeg/ffprobe on generated clips; fakes only where a real
// tool cannot fail the way a case needs (a scripted error output, a recorded argument list).
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "core/process.h"
#include "media_fixtures.h"
#include "prep/metadata.h"
#include "prep/proxy.h"
#include "support/shape_media.h"

using namespace prep_test;
using vorn::prep::make_proxy;

namespace {

std::string after(const std::vector<std::string>& argv, const std::string& key) {
  auto it = std::find(argv.begin(), argv.end(), key);
  return it != argv.end() && it + 1 != argv.end() ? *(it + 1) : std::string();
}

// What ffprobe says about a made proxy: "codec WxH rate" per stream.
std::vector<std::string> streams_of(const std::string& path) {
  vorn::ChildOptions o;
  o.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height,r_frame_rate,channels",
            "-of", "compact=p=0:nk=1", path};
  o.out = vorn::ChildStream::Pipe;
  auto r = run_task(vorn::run_child(o));
  std::vector<std::string> lines;
  std::istringstream in(r.ok() ? r->out : "");
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(ProxyNaming, PathsEncodersOptionsAndFilter) {
  EXPECT_EQ(vorn::prep::proxy_path("/p", "A", true), "/p/A_proxy.mp4");
  EXPECT_EQ(vorn::prep::proxy_path("/p/", "A", false), "/p//A_proxy.m4a");

  struct Case {
    std::string encoder;
    std::vector<std::string> tried;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {
      {"libx264", {"libx264"}, {"-crf", "23", "-preset", "fast"}},
      {"libx265", {"libx265"}, {"-crf", "23", "-preset", "fast"}},
      {"h264_nvenc", {"h264_nvenc", "libx264"}, {}},
      {"hevc_vaapi", {"hevc_vaapi", "libx264"}, {}},
      {"h264_amf", {"h264_amf", "libx264"}, {}},
      {"hevc_qsv", {"hevc_qsv", "libx264"}, {}},
      {"h264_videotoolbox", {"h264_videotoolbox", "libx264"}, {"-b:v", "8M"}},
      {"libx264rgb", {"libx264rgb"}, {}},
      {"mpeg4", {"mpeg4"}, {}},
      {"nvenc", {"nvenc"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn::prep::proxy_encoders(c.encoder), c.tried) << c.encoder;
    EXPECT_EQ(vorn::prep::proxy_encoder_options(c.encoder), c.options) << c.encoder;
  }
  EXPECT_EQ(vorn::prep::proxy_video_filter(1920, 1080),
            "fps=30,scale=w='min(1920,trunc(1080*dar/2+0.5)*2)':h='min(1080,trunc(1920/dar/2+0.5)*2)',setsar=1,"
            "pad=1920:1080:(ow-iw)/2:(oh-ih)/2:black");
}

TEST(ProxyNaming, ErrorTail) {
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += "line " + std::to_string(i) + "\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {twenty, "line 13\nline 14\nline 15\nline 16\nline 17\nline 18\nline 19\nline 20"},
      {"a\r\nb\r\n", "a\nb"},
      {"a\rb\n", "a\rb"},              // only a CR before the LF goes
      {"a\n\n\nb", "a\n\n\nb"},        // empty lines count, the unterminated last one too
      {"1\n2\n3\n4\n5\n6\n7\n\n\n", "2\n3\n4\n5\n6\n7\n\n"},
      {"x\r", "x\r"},
      {"", ""},
      {"\n", ""},
      {"bad \xff byte\n", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(vorn::prep::stderr_tail(in), want) << ::testing::PrintToString(in);
}

TEST(ProxyNaming, FailureTextIsTheLinesMarkedAsErrors) {
  // A disk-full transcode: the cause early, then dozens of statistics lines.
  std::string full = "[info] ffmpeg version 5.1\n";
  for (int i = 0; i < 58; ++i) full += "[info]   stream line " + std::to_string(i) + "\n";
  full += "[mp4 @ 0x55d0] [error] Error writing trailer: File too large\n";
  full += "[error] av_interleaved_write_frame(): File too large\n";
  for (int i = 0; i < 25; ++i) full += "[libx264 @ 0x55d1] [info] frame I:1 stats " + std::to_string(i) + "\n";
  full += "[info] Conversion failed!\n";
  std::string many;
  for (int i = 1; i <= 10; ++i) many += "[fatal] cause " + std::to_string(i) + "\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {full, "[mp4 @ 0x55d0] Error writing trailer: File too large\nav_interleaved_write_frame(): File too large"},
      {many, "cause 3\ncause 4\ncause 5\ncause 6\ncause 7\ncause 8\ncause 9\ncause 10"},  // capped at 8
      {"[info] a\n[warning] b\n[panic] c\n[h264 @ 0x1] [info] d\n", "c"},
      // Untagged output (a tool that does not tag): the plain tail, as before.
      {"plain 1\nplain 2\n", "plain 1\nplain 2"},
      {"[info] only info\n[h264 @ 0x1] [warning] w\n", "only info\n[h264 @ 0x1] w"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(vorn::prep::ffmpeg_failure_text(in), want) << in;
}

TEST(MakeProxy, SoftwareProxyIsTheOutputSizeAt30FpsAndIsReused) {
  TempDir s;
  ScopedPath path(s.str("bin") + ":" + real_tools_dir());
  write_recording_tool(s.path() / "bin", "ffmpeg");
  auto made = run_task(make_proxy("A", media("v25.mp4"), s.str("P"), "libx264", 320, 240));
  ASSERT_TRUE(made.ok()) << made.error().plain();
  EXPECT_EQ(*made, s.str("P/A_proxy.mp4"));
  auto streams = streams_of(*made);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0], "h264|320|240|30/1");
  EXPECT_EQ(streams[1], "aac|2|0/0");

  auto runs = recorded_runs(s.path() / "bin", "ffmpeg");
  ASSERT_EQ(runs.size(), 1u);
  // Written under a temporary name, moved into place once it reads back whole.
  const std::vector<std::string> want = {
      "-loglevel", "level+info", "-i", media("v25.mp4"), "-map", "0:v:0", "-map", "0:a:0?", "-vf",
      vorn::prep::proxy_video_filter(320, 240), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-crf", "23", "-preset",
      "fast", "-c:a", "aac", "-ac", "2", "-movflags", "+faststart", "-f", "mp4", "-y", s.str("P/A_proxy.mp4.tmp")};
  EXPECT_EQ(runs[0], want);

  // A readable proxy is taken as it is, whatever it was made with.
  auto again = run_task(make_proxy("A", media("v25.mp4"), s.str("P"), "libx265", 640, 480));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *made);
  EXPECT_EQ(recorded_runs(s.path() / "bin", "ffmpeg").size(), 1u);
}

TEST(MakeProxy, UnreadableProxyAtThePathIsMadeAnew) {
  TempDir s;
  fs::create_directories(s.path() / "P");
  std::ofstream(s.str("P/A_proxy.mp4")) << "half a file";
  auto made = run_task(make_proxy("A", media("v30.mp4"), s.str("P"), "libx264", 160, 120));
  ASSERT_TRUE(made.ok()) << made.error().plain();
  EXPECT_EQ(streams_of(*made), std::vector<std::string>{"h264|160|120|30/1"});  // no sound in, none out
}

// NVENC cannot start here (no CUDA runtime), so the software encoder really takes over; the
// warning it logs is checked through vorn-mediacheck's log output.
TEST(MakeProxy, HardwareEncoderFallsBackToSoftware) {
  TempDir s;
  auto made = run_task(make_proxy("A", media("v25.mp4"), s.str("P"), "h264_nvenc", 320, 240));
  ASSERT_TRUE(made.ok()) << made.error().plain();
  EXPECT_EQ(*made, s.str("P/A_proxy.mp4"));
  EXPECT_EQ(streams_of(*made).at(0), "h264|320|240|30/1");
}

TEST(MakeProxy, CoverArtGetsAnAudioProxy) {
  TempDir s;
  ScopedPath path(s.str("bin") + ":" + real_tools_dir());
  write_recording_tool(s.path() / "bin", "ffmpeg");
  auto made = run_task(make_proxy("A", media("cover.mp3"), s.str("P"), "libx264", 320, 240));
  ASSERT_TRUE(made.ok()) << made.error().plain();
  EXPECT_EQ(*made, s.str("P/A_proxy.m4a"));
  EXPECT_EQ(streams_of(*made), std::vector<std::string>{"aac|2|0/0"});
  auto runs = recorded_runs(s.path() / "bin", "ffmpeg");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"-loglevel", "level+info", "-i", media("cover.mp3"), "-vn", "-map",
                                               "0:a:0", "-c:a", "aac", "-ac", "2", "-b:a", "192k", "-movflags",
                                               "+faststart", "-f", "mp4", "-y", s.str("P/A_proxy.m4a.tmp")}));
}

// Each encoder's attempts as a failing ffmpeg records them.
TEST(MakeProxy, ArgumentsOfEveryAttempt) {
  struct Case {
    std::string encoder;
    std::vector<std::vector<std::string>> attempts;  // "-c:v" and what follows up to "-c:a"
  };
  const std::vector<Case> cases = {
      {"libx264", {{"libx264", "-crf", "23", "-preset", "fast"}}},
      {"libx265", {{"libx265", "-crf", "23", "-preset", "fast"}}},
      {"h264_videotoolbox", {{"h264_videotoolbox", "-b:v", "8M"}, {"libx264", "-crf", "23", "-preset", "fast"}}},
      {"hevc_vaapi", {{"hevc_vaapi"}, {"libx264", "-crf", "23", "-preset", "fast"}}},
  };
  for (const auto& c : cases) {
    TempDir s;
    ScopedPath path(s.str("bin") + ":" + real_tools_dir());
    write_fake_tool(s.path() / "bin", "ffmpeg", "echo \"no $1\" >&2; exit 1");
    auto made = run_task(make_proxy("A", media("v25.mp4"), s.str("P"), c.encoder, 1920, 1080));
    ASSERT_FALSE(made.ok()) << c.encoder;
    auto runs = recorded_runs(s.path() / "bin", "ffmpeg");
    ASSERT_EQ(runs.size(), c.attempts.size()) << c.encoder;
    for (size_t i = 0; i < runs.size(); ++i) {
      auto cv = std::find(runs[i].begin(), runs[i].end(), "-c:v");
      auto ca = std::find(runs[i].begin(), runs[i].end(), "-c:a");
      ASSERT_TRUE(cv != runs[i].end() && ca != runs[i].end());
      EXPECT_EQ(std::vector<std::string>(cv + 1, ca), c.attempts[i]) << c.encoder << " attempt " << i;
      const std::string filter = after(runs[i], "-vf");
      EXPECT_NE(filter.find("scale=w='min(1920,"), std::string::npos) << filter;
      EXPECT_NE(filter.find("pad=1920:1080:"), std::string::npos) << filter;
    }
    EXPECT_EQ(made.error().plain(), "ffmpeg failed for " + media("v25.mp4") + ":\nno -loglevel") << c.encoder;
  }
}

TEST(MakeProxy, FailureIsTheLastEightErrorLinesOfOneRun) {
  TempDir s;
  ScopedPath path(s.str("bin") + ":" + real_tools_dir());
  write_fake_tool(s.path() / "bin", "ffmpeg", "for i in $(seq 1 20); do echo \"err $i\" >&2; done; exit 1");
  auto made = run_task(make_proxy("A", media("v25.mp4"), s.str("P"), "libx264", 320, 240));
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().plain(), "ffmpeg failed for " + media("v25.mp4") +
                                      ":\nerr 13\nerr 14\nerr 15\nerr 16\nerr 17\nerr 18\nerr 19\nerr 20");
  EXPECT_EQ(recorded_runs(s.path() / "bin", "ffmpeg").size(), 1u);
}

TEST(MakeProxy, BadInputs) {
  TempDir s;
  // Not media at all: no picture found, so the sound attempt fails with ffmpeg's own words.
  std::ofstream(s.str("junk.mp4")) << "not a video";
  auto junk = run_task(make_proxy("A", s.str("junk.mp4"), s.str("P"), "libx264", 320, 240));
  ASSERT_FALSE(junk.ok());
  EXPECT_TRUE(junk.error().plain().starts_with("ffmpeg failed for " + s.str("junk.mp4") + ":\n")) << junk.error().plain();
  EXPECT_NE(junk.error().plain().find("Invalid data found when processing input"), std::string::npos);
  EXPECT_FALSE(fs::exists(s.str("P/A_proxy.mp4")));

  // A proxy folder that is a file.
  std::ofstream(s.str("file")) << "x";
  auto folder = run_task(make_proxy("A", media("v25.mp4"), s.str("file"), "libx264", 320, 240));
  ASSERT_FALSE(folder.ok());
  EXPECT_TRUE(folder.error().plain().ends_with("(os error 17)") || folder.error().plain().ends_with("(os error 20)"))
      << folder.error().plain();

  // An odd size that ffmpeg cannot pad to is refused, and ffmpeg's reason is reported.
  auto odd = run_task(make_proxy("A", media("v25.mp4"), s.str("P"), "libx264", 321, 241));
  ASSERT_FALSE(odd.ok());
  EXPECT_NE(odd.error().plain().find("Padded dimensions cannot be smaller than input dimensions"), std::string::npos)
      << odd.error().plain();

  // A relative input reaches ffmpeg as a file, never as an option or a protocol.
  ScopedPath path(s.str("bin") + ":" + real_tools_dir());
  write_recording_tool(s.path() / "bin", "ffmpeg");
  fs::copy_file(media("v25.mp4"), s.str("-i.mp4"));
  std::error_code ec;
  fs::path cwd = fs::current_path();
  fs::current_path(s.path());
  auto relative = run_task(make_proxy("R", "-i.mp4", s.str("P"), "libx264", 160, 120));
  fs::current_path(cwd);
  ASSERT_TRUE(relative.ok()) << relative.error().plain();
  EXPECT_EQ(after(recorded_runs(s.path() / "bin", "ffmpeg").at(0), "-i"), "file:-i.mp4");
}

TEST(MakeProxy, NoFfmpeg) {
  TempDir s;
  fs::create_directories(s.path() / "bin");
  fs::create_symlink(real_tools_dir() + "/ffprobe", s.path() / "bin/ffprobe");
  ScopedPath path(s.str("bin"));
  const std::string input = media("v25.mp4");
  for (std::string encoder : {"libx264", "h264_nvenc"}) {
    auto made = run_task(make_proxy("A", input, s.str("P"), encoder, 320, 240));
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().plain(), "ffmpeg failed for " + input +
                                        ":\nffmpeg not found (install ffmpeg): No such file or directory (os error 2)")
        << encoder;
  }
}

// Two requests for one item's proxy at once: one transcode, the second takes its result.
vorn::rt::Task<std::pair<vorn::Result<std::string>, vorn::Result<std::string>>> twice(std::string input,
                                                                                      std::string folder) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto both = co_await (make_proxy("A", input, folder, "libx264", 160, 120) &&
                        make_proxy("A", input, folder, "libx264", 160, 120));
  co_return std::pair{std::move(std::get<0>(both)), std::move(std::get<1>(both))};
}

TEST(MakeProxy, OneItemOneTranscodeAtATime) {
  TempDir s;
  ScopedPath path(s.str("bin") + ":" + real_tools_dir());
  write_recording_tool(s.path() / "bin", "ffmpeg");
  auto [one, two] = run_task(twice(media("v25.mp4"), s.str("P")));
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_EQ(*one, s.str("P/A_proxy.mp4"));
  EXPECT_EQ(*two, *one);
  EXPECT_EQ(recorded_runs(s.path() / "bin", "ffmpeg").size(), 1u);
  EXPECT_EQ(streams_of(*one).size(), 2u);
  EXPECT_FALSE(fs::exists(s.str("P/A_proxy.mp4.tmp")));
}

// A remake whose ffmpeg fails, exits 0 with no media, or stops short keeps the old proxy as it
// was; a short proxy already there is not reused.
TEST(MakeProxy, OnlyAWholeProxyReplacesTheOldOne) {
  struct Case {
    std::string name, body, error_part;
  };
  const std::vector<Case> cases = {
      {"fails", "echo '[error] Disk quota exceeded' >&2; exit 1", ":\nDisk quota exceeded"},
      {"no media", "for a; do out=$a; done; echo junk > \"$out\"; exit 0", "the proxy written does not read back"},
      // -t before the input: ffmpeg reads half a second of the 3 s clip, and says it did well.
      {"short", "exec " + real_tools_dir() + "/ffmpeg -t 0.5 \"$@\"", "the proxy written lasts 0."},
  };
  for (const auto& c : cases) {
    TempDir s;
    fs::create_directories(s.path() / "P");
    const std::string old_proxy = s.str("P/A_proxy.mp4");
    fs::copy_file(media("v30.mp4"), old_proxy);
    ScopedPath path(s.str("bin") + ":" + real_tools_dir());
    write_fake_tool(s.path() / "bin", "ffmpeg", c.body);
    auto made = run_task(
        make_proxy("A", media("v25.mp4"), s.str("P"), "libx264", 160, 120, vorn::prep::ProxyReuse::Never));
    ASSERT_FALSE(made.ok()) << c.name;
    EXPECT_NE(made.error().plain().find(c.error_part), std::string::npos) << c.name << ": " << made.error().plain();
    EXPECT_EQ(read_file(old_proxy), read_file(media("v30.mp4"))) << c.name;
    EXPECT_FALSE(fs::exists(old_proxy + ".tmp")) << c.name;
  }

  // A proxy that stops short of its source is made anew, not reused.
  TempDir s;
  fs::create_directories(s.path() / "P");
  const std::string cut = "ffmpeg -v error -y -t 0.5 -i '" + media("v25.mp4") + "' -c copy '" + s.str("P/A_proxy.mp4") + "'";
  ASSERT_EQ(std::system(cut.c_str()), 0);
  ScopedPath path(s.str("bin") + ":" + real_tools_dir());
  write_recording_tool(s.path() / "bin", "ffmpeg");
  auto made = run_task(make_proxy("A", media("v25.mp4"), s.str("P"), "libx264", 160, 120));
  ASSERT_TRUE(made.ok()) << made.error().plain();
  EXPECT_EQ(recorded_runs(s.path() / "bin", "ffmpeg").size(), 1u);
}

// The real ffmpeg on a file-size limit (SIGXFSZ ignored, so writes fail with EFBIG): the
// failure names the cause, not the statistics printed after it.
TEST(MakeProxy, FileTooLargeIsWhatTheFailureSays) {
  TempDir s;
  ScopedPath path(s.str("bin") + ":" + real_tools_dir());
  write_fake_tool(s.path() / "bin", "ffmpeg",
                  "trap '' XFSZ; ulimit -f 16; exec " + real_tools_dir() + "/ffmpeg \"$@\"");
  auto made = run_task(make_proxy("A", media("v25.mp4"), s.str("P"), "libx264", 320, 240));
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().plain().find("File too large"), std::string::npos) << made.error().plain();
  EXPECT_FALSE(fs::exists(s.str("P/A_proxy.mp4")));
  EXPECT_FALSE(fs::exists(s.str("P/A_proxy.mp4.tmp")));
}

TEST(MakeProxy, SameStemDifferentIdsGetTheirOwnProxies) {
  TempDir s;
  fs::create_directories(s.path() / "x");
  fs::create_directories(s.path() / "y");
  fs::copy_file(media("v25.mp4"), s.str("x/intro.mov"));
  fs::copy_file(media("v30.mp4"), s.str("y/intro.mov"));
  auto one = run_task(make_proxy("id1", s.str("x/intro.mov"), s.str("P"), "libx264", 160, 120));
  auto two = run_task(make_proxy("id2", s.str("y/intro.mov"), s.str("P"), "libx264", 160, 120));
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_EQ(*one, s.str("P/id1_proxy.mp4"));
  EXPECT_EQ(*two, s.str("P/id2_proxy.mp4"));
  EXPECT_EQ(streams_of(*one).size(), 2u);  // the one with sound
  EXPECT_EQ(streams_of(*two).size(), 1u);
}

}  // namespace

TEST(MakeProxy, ProxyHasTheTrueShapeInSquarePixels) {
  // On a 640 x 360 output: 4:3 PAL is 480 wide and centred; a 16:9 PAL source fills it; a
  // phone file stands upright (202 wide, ffmpeg turns it as it plays it: the quarter ends
  // bottom left).
  struct Case {
    std::string size, sar;
    int rotate;
    unsigned row, white_first, white_count;
  };
  const Case cases[] = {
      {"720x576", "16/15", 0, 90, 80, 240},
      {"720x576", "64/45", 0, 90, 0, 320},
      {"1280x720", "1/1", 90, 270, 219, 101},
  };
  TempDir s;
  int n = 0;
  for (const auto& c : cases) {
    const std::string clip = vorn::testing::quarter_marked_clip(c.size, c.sar, c.rotate);
    SCOPED_TRACE(clip);
    auto made = run_task(make_proxy("A" + std::to_string(n++), clip, s.str("P"), "libx264", 640, 360));
    ASSERT_TRUE(made.ok()) << made.error().plain();
    EXPECT_EQ(streams_of(*made), std::vector<std::string>{"h264|640|360|30/1"});
    auto sar = vorn::testing::run_cmd({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                       "stream=sample_aspect_ratio", "-of", "csv=p=0", *made});
    EXPECT_EQ(sar.out, "1:1\n");
    const auto luma = vorn::testing::ffmpeg_luma(*made, 640, 360);
    const auto span = vorn::testing::white_span(luma, 640, c.row);
    EXPECT_NEAR(span.first, c.white_first, 3);
    EXPECT_NEAR(span.count, c.white_count, 4);
    EXPECT_EQ(vorn::testing::white_span(luma, 640, 359 - c.row).count, 0u);
  }
}
