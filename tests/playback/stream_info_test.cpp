// The stream information: the overhead table, then get_stream_info through the real start-up
// with the running settings, the NDI stand-in's knob and tools found beside a copied test
// host or along PATH.
#include <sys/stat.h>

#include "library/library_host.h"
#include "playback/stream_info.h"

namespace vorn::testing {
namespace {

TEST(FecOverhead, WholePerCentOfOneParityPacketPerGroup) {
  // From 2 upwards the result is 100 / n cut to a whole number: 100 / 3 gives 33, 100 / 8 gives 12
  // and 100 / 101 gives 0. Groups of 0 and 1 count as no overhead, so 1 gives 0 and not 100.
  const std::pair<int, int> cases[] = {{0, 0}, {1, 0}, {2, 50}, {3, 33}, {4, 25}, {8, 12}, {100, 1}, {101, 0}, {255, 0}};
  for (const auto& [n, pct] : cases) EXPECT_EQ(playback::fec_overhead_pct(static_cast<std::uint8_t>(n)), pct) << n;
}

void tool(const fs::path& p) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the script is complete before its
  // mode is set.
  std::ofstream(p) << "#!/bin/sh\nexit 0\n";
  fs::permissions(p, fs::perms(0755));
}

// Running a copy of the test host lets a test decide which tools lie beside the program, since the
// copy's folder starts out empty.
class StreamInfoHost : public LibraryHost {
 protected:
  TempDir copy_dir;
  fs::path copied() {
    const fs::path program = copy_dir / "vorn-testhost";
    // copy_file fails when the target exists, so the copy is made once and reused.
    if (!fs::exists(program)) fs::copy_file(tool_path("vorn-testhost"), program);
    return program;
  }
  void start_copied(std::map<std::string, std::string> env) {
    seed(seed_state({seed_scene("s")}));
    host_ = std::make_unique<Host>(HostOptions{.program = copied().string(), .home = home_->path().string(),
                                               .env = std::move(env)});
    // A failed ASSERT returns from this helper alone; the calling test runs on.
    ASSERT_TRUE(host_->start());
  }
  json settings_with(const std::string& codec, int fec_n) {
    json s = json::parse(vorn::json::to_json(seed_settings()));
    s["kvq_video_codec"] = codec;
    s["kvq_fec_n"] = fec_n;
    // 6000 and 50 differ from the starting 8000 and 30, so the reply shows whether the update
    // reached the running settings.
    s["kvq_bitrate_kbps"] = 6000;
    s["kvq_gop_size"] = 50;
    return s;
  }
};

TEST_F(StreamInfoHost, TenKeysInOrderFromTheRunningSettings) {
  seed_and_start(seed_state({seed_scene("s")}));
  const auto text = raw("get_stream_info");
  // rfind with position 0 is a prefix test. The expected text stops at the ffmpeg path because its
  // value depends on the machine.
  EXPECT_EQ(text.rfind(R"({"video_codec":"raw","detected_encoder":null,"bitrate_kbps":8000,"gop_size":30,)"
                       R"("fec_n":4,"fec_overhead_pct":25,"ndi_lib_path":null,"ffmpeg_path":)", 0), 0u)
      << text;
  EXPECT_NE(text.find(R"(,"ffprobe_path":)"), std::string::npos);
  EXPECT_NE(text.find(R"(,"yt_dlp_path":)"), std::string::npos);

  for (const auto& [fec_n, pct] : std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {3, 33}, {8, 12}, {255, 0}}) {
    ASSERT_EQ(ok("update_settings", {{"settings", settings_with("RAW", fec_n)}}), json());
    const json info = ok("get_stream_info");
    // The codec comes back as it was sent, capitals included.
    EXPECT_EQ(info["video_codec"], "RAW");
    EXPECT_EQ(info["detected_encoder"], json());  // an unknown codec text streams raw
    EXPECT_EQ(info["bitrate_kbps"], 6000);
    EXPECT_EQ(info["gop_size"], 50);
    EXPECT_EQ(info["fec_n"], fec_n);
    EXPECT_EQ(info["fec_overhead_pct"], pct) << fec_n;
  }
}

TEST_F(StreamInfoHost, ToolsBesideTheProgramWinOverPathAndTheNdiKnobShowsARuntime) {
  tool(copy_dir / "ffmpeg");
  const fs::path on_path = home_->path() / "bin";
  // The byte 0xff never occurs in valid UTF-8, so this folder name cannot go into a JSON reply
  // unchanged.
  const fs::path odd = home_->path() / "b\xffn";
  tool(on_path / "ffmpeg");
  tool(odd / "ffprobe");
  start_copied({{"PATH", on_path.string() + ":" + odd.string()},
                {"VORN_NDI_STUB_RUNTIME", "present"},
                {"VORN_NDI_STUB_RUNTIME_PATH", "/opt/ndi\xff/libndi.so.6"}});
  const json info = ok("get_stream_info");
  // Both folders hold an ffmpeg; the one beside the program is taken.
  EXPECT_EQ(info["ffmpeg_path"], (copy_dir / "ffmpeg").string());
  // The bad byte comes back as U+FFFD, the three bytes ef bf bd, and the rest of the path is kept.
  EXPECT_EQ(info["ffprobe_path"], home_->path().string() + "/b\xef\xbf\xbdn/ffprobe");
  EXPECT_EQ(info["yt_dlp_path"], json());
  EXPECT_EQ(info["ndi_lib_path"], "/opt/ndi\xef\xbf\xbd/libndi.so.6");
}

TEST_F(StreamInfoHost, NoToolsAnywhereGivesThreeNulls) {
  // This folder is never created, and PATH names no other.
  start_copied({{"PATH", (home_->path() / "empty").string()}});
  const json info = ok("get_stream_info");
  EXPECT_EQ(info["ffmpeg_path"], json());
  EXPECT_EQ(info["ffprobe_path"], json());
  EXPECT_EQ(info["yt_dlp_path"], json());
  EXPECT_EQ(info["ndi_lib_path"], json());
}

}  // namespace
}  // namespace vorn::testing
