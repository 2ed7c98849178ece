// The metadata discovery job: its proxy decision over probe values, and the whole job as a
// dropped file starts it (add_local_media on vorn-testhost, private HOME and TMPDIR, real
// ffmpeg/ffprobe on generated clips, the jobs' "[vorn-cart] " lines read from stderr).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "core/tools.h"
#include "media_fixtures.h"
#include "prep/metadata_job.h"
#include "model/records.h"
#include "support/lavfi_media.h"
#include "support/state_seed.h"
#include "support/testhost.h"

namespace {

using nlohmann::json;
using vorn::prep::MediaProbe;
using vorn::testing::Host;
using vorn::testing::HostOptions;
using vorn::testing::TempDir;
namespace fs = std::filesystem;

// ---- the proxy decision ----

MediaProbe video(uint32_t w, uint32_t h, std::optional<uint32_t> num, std::optional<uint32_t> den) {
  MediaProbe p;
  // An untouched MediaProbe counts as audio only, which the audio case in the next test relies on,
  // so a picture has to clear the flag.
  p.audio_only = false;
  p.video_codec = "h264";
  p.width = w;
  p.height = h;
  p.fps_num = num;
  p.fps_den = den;
  return p;
}

TEST(ProxyDecision, FrameRateSizeAndDecodability) {
  // The rows are judged against a 320x240 output. The rate must be exactly 30: 60/2 passes,
  // 30000/1001 (about 29.97) does not, and a missing rate alone asks for no proxy. In the wrapped
  // row 30 x 2147483647 is 64424509410, which is 4294967266 modulo 2^32, so a 32-bit product would
  // take a rate of about 2 fps for 30.
  const struct {
    const char* what;
    MediaProbe probe;
    bool decodable;
    bool proxy;
  } cases[] = {
      {"NTSC 29.97", video(320, 240, 30000, 1001), true, true},
      {"PAL 25", video(320, 240, 25, 1), true, true},
      {"UHD picture", video(3840, 2160, 30, 1), true, true},
      {"wider only", video(321, 240, 30, 1), true, true},
      {"taller only", video(320, 241, 30, 1), true, true},
      {"30/1 at the output size", video(320, 240, 30, 1), true, false},
      {"60/2 is 30 fps", video(320, 240, 60, 2), true, false},
      {"smaller both ways", video(160, 120, 30, 1), true, false},
      {"no frame rate, fits", video(320, 240, std::nullopt, std::nullopt), true, false},
      {"no frame rate, too large", video(640, 480, std::nullopt, std::nullopt), true, true},
      {"no frame rate, not decodable", video(320, 240, std::nullopt, std::nullopt), false, true},
      {"30/1 but not decodable", video(320, 240, 30, 1), false, true},
      // 30 x (2^31 - 1) wraps to this numerator in 32 bits; the rate is nowhere near 30 fps.
      {"wrapped product", video(320, 240, 4294967266u, 2147483647u), true, true},
      // A denominator that is negative as the stored signed number is no usable rate.
      {"denominator past 2^31", video(320, 240, 30, 2147483648u), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn::prep::needs_proxy(c.probe, c.decodable, 320, 240), c.proxy) << c.what;
  }
  // With no picture to measure, decodability alone decides.
  MediaProbe audio;  // audio_only, nothing measured
  EXPECT_FALSE(vorn::prep::needs_proxy(audio, true, 320, 240));
  EXPECT_TRUE(vorn::prep::needs_proxy(audio, false, 320, 240));
  // A picture of exactly the output size still fits; the limit is inclusive.
  EXPECT_FALSE(vorn::prep::size_needs_proxy(video(1920, 1080, 30, 1), 1920, 1080));
}

// ---- the job through the program ----

std::string real_ffmpeg() {
  // Looked up in this process's own PATH, without the shim folder that start() gives the host, so
  // the shim hands over to the real program and not to itself.
  static const std::string path = vorn::find_tool("ffmpeg").value_or("/usr/bin/ffmpeg");
  return path;
}

// Clips this suite needs beyond the shared fixtures, made once per test process.
//   v640.mp4  640x480 testsrc, 30/1, 1 s
//   zzzz.avi  mpeg4 in AVI with its FMP4 fourcc bytes patched to ZZZZ: ffprobe still reads
//             the container, but no decoder claims the stream.
std::string own_media(const std::string& name) {
  if (name == "v640.mp4") {
    return vorn::testing::lavfi_media(name, {"-f", "lavfi", "-i", "testsrc=size=640x480:rate=30:duration=1", "-c:v",
                                             "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  }
  // Static, so the folder outlasts the single test and a clip made once is found again by the
  // existence check below.
  static const TempDir dir("vorn-prep-own");
  const std::string path = dir / name;
  if (fs::exists(path)) return path;
  if (name == "zzzz.avi") {
    const std::string plain = vorn::testing::lavfi_media(
        "fmp4.avi", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=1", "-c:v", "mpeg4"});
    std::string bytes = prep_test::read_file(plain);
    size_t patched = 0;
    // Four bytes replace four, so the sizes and offsets stored in the AVI stay right. The search
    // goes on from at + 4 because the tag may occur more than once.
    for (size_t at = bytes.find("FMP4"); at != std::string::npos; at = bytes.find("FMP4", at + 4), ++patched)
      bytes.replace(at, 4, "ZZZZ");
    // Without a patched tag the clip would decode normally and its test would prove nothing.
    EXPECT_GE(patched, 1u);
    std::ofstream(path, std::ios::binary) << bytes;
  }
  return path;
}

// Runs the host program over a private home folder and watches it through its replies, its events,
// the saved state file and its stderr. SetUp writes the state first; a test then calls start()
// itself, so that it can choose slow proxies. host is declared last and so destroyed first, before
// home and the folder the program works in.
class DiscoveryJob : public ::testing::Test {
 protected:
  TempDir home;
  fs::path state_path = vorn::testing::state_file_in(home.path());
  std::string proxy_dir = (home / "proxy").string();
  std::string thumb_dir = (home / "thumbs").string();
  fs::path err_path = home / "stderr.txt";
  std::unique_ptr<Host> host;

  void SetUp() override { vorn::testing::write_state_file(home.path(), prep_test::small_proxy_library(home.path())); }

  // With `slow_proxies` every proxy run of ffmpeg waits 1 s first, which leaves time to look
  // at the item between the job's two updates.
  void start(bool slow_proxies = false) {
    fs::create_directories(home / "tmp");
    std::map<std::string, std::string> env = {{"TMPDIR", (home / "tmp").string()}};
    if (slow_proxies) {
      const fs::path shim = home / "shim";
      // The pattern matches runs whose arguments contain "_proxy.", so thumbnail runs go through
      // without the delay.
      prep_test::write_fake_tool(shim, "ffmpeg",
                                 "case \"$*\" in *_proxy.*) sleep 1;; esac\nexec '" + real_ffmpeg() + "' \"$@\"");
      // The shim goes first, and the rest of PATH stays so that ffprobe is still found.
      env["PATH"] = shim.string() + ":" + std::string(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin");
    }
    // The shell gets the host's path as $0 and the stderr file as $1, so neither needs quoting in
    // the script. exec turns the shell into the host, with standard input and output left as Host
    // set them.
    host = std::make_unique<Host>(HostOptions{.program = "/bin/sh",
                                              .args = {"-c", "exec \"$0\" 2>>\"$1\"",
                                                       vorn::testing::tool_path("vorn-testhost"), err_path.string()},
                                              .home = home.path().string(),
                                              .env = env});
    ASSERT_TRUE(host->start());
  }

  // Adds a file; the reply's item.
  json add(const std::string& path) {
    auto r = host->call("add_local_media", {{"path", path}});
    EXPECT_TRUE(r && r->contains("ok")) << path << " -> " << (r ? r->dump() : "no reply");
    return r ? (*r)["ok"] : json();
  }

  // Waits for the next media-updated event of this id. A success uses the event up, so a job with
  // two updates needs two calls, and a call after the last one must time out.
  bool updated(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return host
        ->wait_for([&](const json& l) { return l.value("event", "") == "media-updated" && l["payload"] == id; },
                   timeout)
        .has_value();
  }

  // Waits (bounded) until no job runs.
  void wait_jobs_done() {
    // 2000 rounds of 10 ms give about 20 s, plus the time the calls take.
    for (int i = 0; i < 2000; ++i) {
      auto r = host->call("job_count");
      if (r && (*r)["ok"] == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "jobs still running";
  }

  // The item as the host reports it, or null if it is absent or the call gives no result. It can
  // differ from saved_item: waveform peaks are filled in here but stay null in the file.
  json live_item(const std::string& id) {
    auto r = host->call("get_full_state");
    if (!r || !r->contains("ok")) return json();
    for (auto& m : (*r)["ok"]["media"])
      if (m["id"] == id) return m;
    return json();
  }

  json saved_item(const std::string& id) const {
    json saved = json::parse(vorn::testing::read_file(state_path));
    for (auto& m : saved["media"])
      if (m["id"] == id) return m;
    return json();
  }

  std::string stderr_text() const { return vorn::testing::read_file(err_path); }

  // Inode and modification time together: a save that puts a new file in place changes the first,
  // a write into the same file the second.
  std::pair<ino_t, int64_t> state_stamp() const {
    struct stat st {};
    ::stat(state_path.c_str(), &st);
    return {st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
};

TEST_F(DiscoveryJob, ClipsThatFitGetTheirPictureOrPeaksAndNoProxy) {
  start();
  const std::string id = add(prep_test::media("v30.mp4"))["id"];
  const std::string wav_id = add(prep_test::media("a.wav"))["id"];
  ASSERT_TRUE(updated(id));
  ASSERT_TRUE(updated(wav_id));
  wait_jobs_done();
  // The jobs have ended, so a second update would already have been sent; the short wait just lets
  // it arrive.
  EXPECT_FALSE(updated(id, std::chrono::milliseconds(100))) << "one update only: no proxy follows";
  EXPECT_FALSE(updated(wav_id, std::chrono::milliseconds(1)));

  json v = saved_item(id);
  EXPECT_NEAR(v["duration_secs"].get<double>(), 3.0, 0.1);
  EXPECT_EQ(v["width"], 320);
  EXPECT_EQ(v["height"], 240);
  EXPECT_EQ(v["fps_num"], 30);
  EXPECT_EQ(v["fps_den"], 1);
  EXPECT_EQ(v["kind"], "local_video");
  EXPECT_TRUE(v["proxy_path"].is_null());
  EXPECT_EQ(v["proxying"], false);
  const std::string thumb = thumb_dir + "/" + id + ".jpg";
  EXPECT_EQ(v["thumbnail_path"], thumb);
  EXPECT_EQ(v["thumbnail_version"], 0);
  EXPECT_TRUE(prep_test::read_file(thumb).starts_with("\xFF\xD8\xFF")) << "a JPEG";
  EXPECT_NE(stderr_text().find("[vorn-cart] thumbnail: " + thumb + "\n"), std::string::npos) << stderr_text();

  json a = saved_item(wav_id);
  EXPECT_EQ(a["kind"], "local_audio");
  EXPECT_TRUE(a["thumbnail_path"].is_null());
  EXPECT_TRUE(a["waveform_peaks"].is_null()) << "peaks live in their cache file";
  EXPECT_TRUE(a["width"].is_null());
  EXPECT_NEAR(a["duration_secs"].get<double>(), 1.0, 0.1);
  EXPECT_TRUE(a["proxy_path"].is_null());
  EXPECT_EQ(live_item(wav_id)["waveform_peaks"].size(), 2000u);
  // 2000 peaks of 4 bytes each.
  EXPECT_EQ(fs::file_size(proxy_dir + "/" + wav_id + ".peaks.bin"), 8000u);
  EXPECT_NE(stderr_text().find("[vorn-cart] waveform peaks extracted\n"), std::string::npos);
  EXPECT_EQ(stderr_text().find("starting proxy generation"), std::string::npos) << stderr_text();
}

TEST_F(DiscoveryJob, OffRateClipShowsItsProxyInTheMakingThenTheProxy) {
  start(/*slow_proxies=*/true);
  const std::string src = prep_test::media("v25.mp4");
  const std::string id = add(src)["id"];

  ASSERT_TRUE(updated(id));
  // Has to be read within the second by which the shim delays the proxy, before the job's next
  // update changes the item.
  json between = live_item(id);
  EXPECT_EQ(between["proxying"], true);
  EXPECT_TRUE(between["proxy_path"].is_null());
  EXPECT_EQ(between["fps_num"], 25);
  EXPECT_EQ(saved_item(id)["proxying"], true) << "a restart picks the proxy up";
  // Kept to compare with the finished item, whose frame rate becomes the proxy's 30/1 while the
  // duration must not move.
  const double duration = between["duration_secs"];

  ASSERT_TRUE(updated(id));
  json done = live_item(id);
  EXPECT_EQ(done["proxy_path"], proxy_dir + "/" + id + "_proxy.mp4");
  EXPECT_EQ(done["proxying"], false);
  EXPECT_EQ(done["fps_num"], 30);
  EXPECT_EQ(done["fps_den"], 1);
  EXPECT_EQ(done["duration_secs"], duration) << "the source's duration";
  EXPECT_EQ(saved_item(id), done);
  const std::string err = stderr_text();
  EXPECT_NE(err.find("[vorn-cart] starting proxy generation for " + src + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[vorn-cart] proxy written: " + proxy_dir + "/" + id + "_proxy.mp4\n"), std::string::npos) << err;
  // The 25 fps rate alone led to the proxy, not a missing decoder.
  EXPECT_EQ(err.find("not directly decodable"), std::string::npos) << err;
}

TEST_F(DiscoveryJob, LargePictureIsScaledDownAndAnUndecodableClipFailsItsProxy) {
  start();
  const std::string zzzz = own_media("zzzz.avi");
  const std::string large_id = add(own_media("v640.mp4"))["id"];
  const std::string odd_id = add(zzzz)["id"];
  // Both jobs send two updates: one after probing, one when the proxy has succeeded or failed.
  for (const auto& id : {large_id, odd_id}) {
    ASSERT_TRUE(updated(id)) << id;
    ASSERT_TRUE(updated(id)) << id;
  }

  json large = saved_item(large_id);
  EXPECT_EQ(large["proxy_path"], proxy_dir + "/" + large_id + "_proxy.mp4");
  EXPECT_EQ(large["width"], 320);
  EXPECT_EQ(large["height"], 240);
  EXPECT_EQ(large["proxying"], false);

  // A failed proxy still gets its closing update: proxying is cleared, so the item does not look
  // unfinished for ever, and no path is set.
  json odd = saved_item(odd_id);
  EXPECT_TRUE(odd["proxy_path"].is_null());
  EXPECT_EQ(odd["proxying"], false);
  EXPECT_EQ(odd["width"], 320) << "the file's own measurements stay";
  EXPECT_EQ(odd["height"], 240);
  EXPECT_FALSE(odd["duration_secs"].is_null());
  const std::string err = stderr_text();
  EXPECT_NE(err.find("[vorn-cart] 'video' not directly decodable on this build/GPU -> proxy\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("[vorn-cart] proxy FAILED for " + zzzz + ": ffmpeg failed for " + zzzz + ":"), std::string::npos)
      << err;
  // Adding it told that it cannot play; the job adds no notice of its own (the card shows
  // the proxy's outcome).
  auto notice = host->wait_event("vorn-notify", std::chrono::milliseconds(1));
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, json({{"source", "Media"},
                           {"severity", "error"},
                           {"message", "Cannot play " + zzzz + ": its picture cannot be decoded (no decoder)"}}));
  EXPECT_FALSE(host->wait_event("vorn-notify", std::chrono::milliseconds(1)));
}

TEST_F(DiscoveryJob, UnreadableSourcesLeaveTheItemAsAdded) {
  start();
  const std::string missing = (home / "nope.mp4").string();
  const std::string folder = (home / "folder.mp4").string();
  fs::create_directories(folder);
  // The NUL is joined in as a one-character string, because a literal with it inside would be cut
  // there on conversion to std::string.
  const std::string with_nul = (home / "a").string() + std::string(1, '\0') + "b.mp4";
  std::vector<json> added;
  for (const auto& p : {missing, folder, with_nul}) added.push_back(add(p));
  EXPECT_EQ(added[0]["available"], false);
  // A folder exists, so it counts as available although ffprobe cannot read it.
  EXPECT_EQ(added[1]["available"], true);
  EXPECT_EQ(added[2]["available"], false) << "never a test of the shorter path";
  EXPECT_EQ(added[2]["source"], with_nul);
  // Comparing sooner could pass before the jobs had a chance to alter the items.
  wait_jobs_done();

  for (size_t i = 0; i < added.size(); ++i) {
    json item = added[i];
    // The saved and live items must equal the reply from adding, field for field.
    EXPECT_EQ(saved_item(item["id"]), item) << i;
    EXPECT_EQ(live_item(item["id"]), item) << i;
  }
  const std::string err = stderr_text();
  for (const auto& p : {missing, folder})
    EXPECT_NE(err.find("[vorn-cart] metadata discovery FAILED for " + p + ": ffprobe failed for " + p + "\n"),
              std::string::npos)
        << err;
  // The child helper refuses the argument whole; nothing is run on a cut-off path.
  EXPECT_NE(err.find("[vorn-cart] metadata discovery FAILED for " + with_nul + ": "), std::string::npos) << err;
  EXPECT_NE(err.find("NUL"), std::string::npos) << err;
  // A failed discovery changes nothing and so announces no update.
  EXPECT_FALSE(host->wait_event("media-updated", std::chrono::milliseconds(50)));
}

TEST_F(DiscoveryJob, ItemRemovedWhileItsProxyRuns) {
  start(/*slow_proxies=*/true);
  const std::string src = (home / "clip25.mp4").string();
  fs::copy_file(prep_test::media("v25.mp4"), src);
  const std::string id = add(src)["id"];
  // The first update marks the start of the proxy stage; the shim's one-second delay then leaves
  // time to remove the item while its proxy is pending.
  ASSERT_TRUE(updated(id));
  ASSERT_TRUE(host->call("remove_media", {{"id", id}}));
  // Taken once the removal has replied, so that the difference checked below points to the job's
  // last save and not to the removal.
  const auto after_remove = state_stamp();

  ASSERT_TRUE(updated(id)) << "the second update is still announced";
  wait_jobs_done();
  EXPECT_NE(state_stamp(), after_remove) << "and still saved";
  EXPECT_TRUE(saved_item(id).is_null()) << "not recreated";
  const std::string err = stderr_text();
  EXPECT_NE(err.find("[vorn-cart] starting proxy generation for " + src + "\n"), std::string::npos) << err;
  // The log tells of neither success nor failure for a proxy whose item has gone.
  EXPECT_EQ(err.find("proxy written"), std::string::npos) << err;
  EXPECT_EQ(err.find("proxy FAILED"), std::string::npos) << err;
}

}  // namespace
