// The proxy and thumbnail jobs through the real start-up, library, state file and events of
// vorn-testhost, with a private HOME and TMPDIR, real ffmpeg/ffprobe and generated clips.
// A job is started as its command would start it (the test op start_prep_job).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "media_fixtures.h"
#include "model/records.h"
#include "support/media_item.h"
#include "support/state_seed.h"
#include "support/testhost.h"

namespace {

using nlohmann::json;
using vorn::MediaItem;
using vorn::MediaKind;
using vorn::testing::Host;
using vorn::testing::HostOptions;
using vorn::testing::TempDir;
namespace fs = std::filesystem;

// Each test seeds the library, starts the host, starts jobs and then reads events, the live
// library, the state file or standard error. Members are built in order and destroyed in reverse,
// so home must stay first, because the paths derive from it, and host last, so that it is gone
// before its folder is removed.
class PrepJobs : public ::testing::Test {
 protected:
  TempDir home;
  fs::path state_path = vorn::testing::state_file_in(home.path());
  std::string proxy_dir = (home / "proxy").string();
  std::string thumb_dir = (home / "thumbs").string();
  fs::path err_path = home / "stderr.txt";
  std::unique_ptr<Host> host;

  static MediaItem item(const std::string& id, MediaKind kind, const std::string& local_path) {
    return vorn::testing::media_item(id)
        .name("Clip " + id)
        .kind(kind)
        .source(local_path)
        .local_path(local_path)
        .available();
  }

  // A library whose one scene holds every item, with settings for small proxies.
  void seed(std::vector<MediaItem> media) {
    // Must run before start(), which reads this file. The order of the items is kept, and one test
    // relies on it when it indexes the saved media.
    vorn::testing::write_state_file(home.path(), prep_test::small_proxy_library(home.path(), std::move(media)));
  }

  // In the shell command "$0" is the host program and "$1" the log file. exec replaces the shell,
  // so the process the Host object talks to and stops is the test host itself. The private TMPDIR
  // keeps the jobs' lock files inside home.
  void start() {
    fs::create_directories(home / "tmp");
    // Standard error goes to a file: the jobs' "[vorn-cart] " lines are checked there.
    host = std::make_unique<Host>(HostOptions{.program = "/bin/sh",
                                              .args = {"-c", "exec \"$0\" 2>>\"$1\"",
                                                       vorn::testing::tool_path("vorn-testhost"), err_path.string()},
                                              .home = home.path().string(),
                                              .env = {{"TMPDIR", (home / "tmp").string()}}});
    ASSERT_TRUE(host->start());
  }

  // The reply only says that the job was started. Its outcome comes later as an event or a line on
  // standard error, so wait for one of those before looking at the library.
  void start_job(const json& args) {
    auto r = host->call("start_prep_job", args);
    ASSERT_TRUE(r && r->contains("ok")) << args.dump() << " -> " << (r ? r->dump() : "no reply");
  }

  // The next "vorn-notify" or "media-updated" line (with its name), in the order sent.
  json next_event(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // Other events are passed over. On a timeout the result is a null value, which fails the
    // callers' comparisons.
    auto j = host->wait_for(
        [](const json& l) {
          auto name = l.value("event", "");
          return name == "vorn-notify" || name == "media-updated";
        },
        timeout);
    return j ? *j : json();
  }

  // The next event of either kind has to be this one, so an unexpected notice ahead of it fails
  // the test as well.
  void expect_updated(const std::string& id) {
    json e = next_event();
    EXPECT_EQ(e, (json{{"event", "media-updated"}, {"payload", id}}));
  }

  // Reads the library the host holds in memory. An unknown id or a failed call gives a null value.
  json dump_item(const std::string& id) {
    auto r = host->call("dump_state");
    if (!r || !r->contains("ok")) return json();
    for (auto& m : (*r)["ok"]["library"]["media"])
      if (m["id"] == id) return m;
    return json();
  }

  std::string stderr_text() const { return vorn::testing::read_file(err_path); }

  // Waits (bounded) until standard error holds `line`.
  bool wait_stderr(const std::string& line) {
    // A thousand rounds of 10 ms, so the wait gives up after roughly ten seconds.
    for (int i = 0; i < 1000; ++i) {
      if (stderr_text().find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Tells whether the state file was saved again: replacing it changes the inode, and writing in
  // place changes the time. The time is joined into nanoseconds, so 2 s and 5 ns give 2000000005.
  std::pair<ino_t, int64_t> state_stamp() const {
    struct stat st{};
    ::stat(state_path.c_str(), &st);
    return {st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }

  std::string junk() const {
    std::string p = (home / "junk.mp4").string();
    std::ofstream(p) << "not a video";
    return p;
  }
};

TEST_F(PrepJobs, ProxyJobRecordsTheProxyOrNotifiesItsFailure) {
  const std::string bad = junk();
  MediaItem failing = item("A", MediaKind::local_video, bad);
  // An earlier proxy is recorded so the test can show that a failed job leaves the path alone and
  // clears just the proxying mark.
  failing.proxy_path = "/earlier/A_proxy.mp4";
  MediaItem video = item("V", MediaKind::local_video, prep_test::media("v25.mp4"));
  MediaItem audio = item("W", MediaKind::local_audio, prep_test::media("a.wav"));
  // A sound file has no picture. These marks are here to show that an audio proxy leaves the size
  // and rate of the item untouched, where a video proxy overwrites them.
  audio.width = 640;
  audio.height = 480;
  audio.fps_num = 25;
  audio.fps_den = 1;
  seed({failing, video, audio});
  start();

  start_job({{"job", "proxy"}, {"id", "A"}});
  json notice = next_event();
  // On failure the notice goes out before the update event, and the update is still sent so that
  // listeners see proxying end.
  ASSERT_EQ(notice.value("event", ""), "vorn-notify") << notice.dump();
  EXPECT_EQ(notice["payload"]["source"], "Proxy");
  EXPECT_EQ(notice["payload"]["severity"], "error");
  const std::string message = notice["payload"]["message"];
  EXPECT_TRUE(message.starts_with("Proxy generation failed: ffmpeg failed for " + bad + ":\n")) << message;
  EXPECT_NE(message.find("Invalid data found when processing input"), std::string::npos) << message;
  expect_updated("A");
  json a = dump_item("A");
  EXPECT_EQ(a["proxying"], false);
  EXPECT_EQ(a["proxy_path"], "/earlier/A_proxy.mp4");

  start_job({{"job", "proxy"}, {"id", "V"}});
  expect_updated("V");
  json v = dump_item("V");
  EXPECT_EQ(v["proxy_path"], proxy_dir + "/V_proxy.mp4");
  EXPECT_EQ(v["proxying"], false);
  EXPECT_EQ(v["width"], 320);  // the proxy's picture, not the source's
  EXPECT_EQ(v["height"], 240);
  // The source runs at 25 frames a second, so 30/1 can only have come from the proxy. The size
  // proves less, being 320 by 240 in both.
  EXPECT_EQ(v["fps_num"], 30);
  EXPECT_EQ(v["fps_den"], 1);

  start_job({{"job", "proxy"}, {"id", "W"}});
  expect_updated("W");
  json w = dump_item("W");
  EXPECT_EQ(w["proxy_path"], proxy_dir + "/W_proxy.m4a");
  EXPECT_EQ(w["width"], 640);
  EXPECT_EQ(w["height"], 480);
  EXPECT_EQ(w["fps_num"], 25);
  EXPECT_EQ(w["fps_den"], 1);

  EXPECT_FALSE(host->wait_event("vorn-notify", std::chrono::milliseconds(100))) << "one notice only";
  // The saved library agrees.
  json saved = json::parse(vorn::testing::read_file(state_path));
  EXPECT_EQ(saved["media"][1]["proxy_path"], proxy_dir + "/V_proxy.mp4");
  EXPECT_EQ(saved["media"][1]["proxying"], false);
}

TEST_F(PrepJobs, ProxyRegenerationKeepsTheOldProxyOnFailureAndRefreshesPeaksOnSuccess) {
  const std::string bad = junk();
  fs::create_directories(proxy_dir);
  const std::string old_own = proxy_dir + "/C_proxy.mp4";
  const std::string shared_stem = proxy_dir + "/intro_proxy.mp4";
  // The short text stands for a finished proxy: if a job overwrote or cut the file, it would no
  // longer read "old".
  std::ofstream(old_own) << "old";
  std::ofstream(shared_stem) << "old";
  MediaItem failing = item("C", MediaKind::local_video, bad);
  failing.name = "My Clip";
  failing.proxy_path = old_own;
  MediaItem video = item("D", MediaKind::local_video, prep_test::media("v25.mp4"));
  // D records a proxy that does not exist. Failing to remove it is only logged, and the new proxy
  // is still recorded.
  video.proxy_path = (home / "gone.mp4").string();
  // Two items that still record one proxy named after their files' shared stem.
  MediaItem first = item("E", MediaKind::local_video, prep_test::media("v30.mp4"));
  MediaItem second = item("F", MediaKind::local_video, prep_test::media("v30.mp4"));
  first.proxy_path = second.proxy_path = shared_stem;
  seed({failing, video, first, second});
  start();

  start_job({{"job", "proxy_regen"}, {"id", "C"}});
  json notice = next_event();
  ASSERT_EQ(notice.value("event", ""), "vorn-notify") << notice.dump();
  const std::string message = notice["payload"]["message"];
  // Regeneration names the clip in its notice, which the plain proxy job does not.
  EXPECT_TRUE(message.starts_with("Proxy generation failed for My Clip: ffmpeg failed for " + bad + ":\n")) << message;
  expect_updated("C");
  // The old proxy is still whole and still plays.
  json c = dump_item("C");
  EXPECT_EQ(c["proxy_path"], old_own);
  EXPECT_EQ(c["proxying"], false);
  EXPECT_EQ(prep_test::read_file(old_own), "old");
  // No half-made output may stay beside the old proxy after a failure.
  EXPECT_FALSE(fs::exists(old_own + ".tmp"));
  EXPECT_NE(stderr_text().find("[vorn-cart] proxy regeneration FAILED for " + bad + ": ffmpeg failed for " + bad + ":\n"),
            std::string::npos)
      << stderr_text();

  start_job({{"job", "proxy_regen"}, {"id", "D"}});
  expect_updated("D");
  json d = dump_item("D");
  EXPECT_EQ(d["proxy_path"], proxy_dir + "/D_proxy.mp4");
  EXPECT_EQ(d["width"], 320);
  EXPECT_EQ(d["proxying"], false);
  ASSERT_TRUE(d["waveform_peaks"].is_array());
  EXPECT_EQ(d["waveform_peaks"].size(), 2000u);
  // The cache holds the 2000 peaks as 4-byte floats, which makes 8000 bytes.
  EXPECT_EQ(fs::file_size(proxy_dir + "/D.peaks.bin"), 8000u);
  const std::string err = stderr_text();
  EXPECT_NE(err.find("[vorn-cart] could not remove old proxy " + (home / "gone.mp4").string() +
                     ": No such file or directory (os error 2)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[vorn-cart] proxy regenerated: " + proxy_dir + "/D_proxy.mp4\n"), std::string::npos) << err;

  // E moves to a proxy named after its own id. The shared file has to stay because F still records
  // it, so an old proxy may be removed only when no other item uses it.
  start_job({{"job", "proxy_regen"}, {"id", "E"}});
  expect_updated("E");
  EXPECT_EQ(dump_item("E")["proxy_path"], proxy_dir + "/E_proxy.mp4");
  EXPECT_TRUE(fs::exists(shared_stem)) << "another clip still plays this file";
  EXPECT_EQ(dump_item("F")["proxy_path"], shared_stem);
}

TEST_F(PrepJobs, ThumbnailRegeneration) {
  MediaItem cover = item("H", MediaKind::local_audio, prep_test::media("cover.mp3"));
  cover.thumbnail_version = 3;
  MediaItem tone = item("J", MediaKind::local_audio, prep_test::media("a.wav"));  // no cover art
  tone.thumbnail_version = 5;
  tone.thumbnail_path = thumb_dir + "/J.jpg";
  seed({cover, tone});
  // J's peaks come from its cache file at start-up.
  fs::create_directories(proxy_dir);
  // These four values are exact in binary, so they compare equal after passing through JSON. Four
  // of them instead of the usual 2000 also makes it plain if the job had computed new ones.
  const float four[4] = {0.25f, 0.5f, 1.0f, 0.0f};
  std::ofstream(proxy_dir + "/J.peaks.bin", std::ios::binary).write(reinterpret_cast<const char*>(four), sizeof four);
  start();

  start_job({{"job", "thumb_regen"}, {"id", "H"}});
  expect_updated("H");
  json h = dump_item("H");
  EXPECT_EQ(h["thumbnail_path"], thumb_dir + "/H.jpg");
  EXPECT_EQ(h["thumbnail_version"], 4);
  EXPECT_TRUE(fs::file_size(thumb_dir + "/H.jpg") > 0);
  ASSERT_TRUE(h["waveform_peaks"].is_array());
  EXPECT_EQ(h["waveform_peaks"].size(), 2000u);
  EXPECT_EQ(fs::file_size(proxy_dir + "/H.peaks.bin"), 8000u);

  // Taken just before the job, because H's regeneration has already saved the file once.
  const auto before = state_stamp();
  start_job({{"job", "thumb_regen"}, {"id", "J"}});
  expect_updated("J");
  EXPECT_NE(state_stamp(), before) << "a failed regeneration still saves";
  json j = dump_item("J");
  // The version goes up only when a new picture was made: H went from 3 to 4, while J keeps 5 and
  // its old path.
  EXPECT_EQ(j["thumbnail_version"], 5);
  EXPECT_EQ(j["thumbnail_path"], thumb_dir + "/J.jpg");
  EXPECT_EQ(j["waveform_peaks"], json::parse("[0.25,0.5,1.0,0.0]")) << "peaks it had are not made again";
  EXPECT_NE(stderr_text().find("[vorn-cart] thumbnail regen failed: no embedded cover art in " +
                               prep_test::media("a.wav") + "\n"),
            std::string::npos)
      << stderr_text();
}

TEST_F(PrepJobs, ThumbnailAtTime) {
  seed({item("K", MediaKind::local_video, prep_test::media("v30.mp4"))});
  start();
  // Two successful jobs, each adding one to the version, give the 2 checked below. The path stays
  // the same, so the version is what tells the pictures apart.
  for (double secs : {0.5, 2.0}) {
    start_job({{"job", "thumb_at"}, {"id", "K"}, {"secs", secs}});
    expect_updated("K");
  }
  json k = dump_item("K");
  EXPECT_EQ(k["thumbnail_version"], 2);
  EXPECT_EQ(k["thumbnail_path"], thumb_dir + "/K.jpg");

  const auto before = state_stamp();
  start_job({{"job", "thumb_at"}, {"id", "K"}, {"secs", 99.0}});
  // This failure sends no event, so the log line is the only sign that the job has ended. Unlike
  // thumb_regen, a failed thumb_at neither saves nor reports an update.
  ASSERT_TRUE(wait_stderr("[vorn-cart] generate_thumbnail_at failed: thumbnail at 99.0s failed for " +
                          prep_test::media("v30.mp4") + ": "))
      << stderr_text();
  EXPECT_FALSE(host->wait_event("media-updated", std::chrono::milliseconds(200)));
  EXPECT_EQ(state_stamp(), before);
  EXPECT_EQ(dump_item("K")["thumbnail_version"], 2);
}

TEST_F(PrepJobs, ItemRemovedMeanwhileStillSavesAndTells) {
  seed({item("K", MediaKind::local_video, prep_test::media("v30.mp4"))});
  start();
  for (const char* job : {"thumb_at", "thumb_regen", "proxy", "proxy_regen"}) {
    const auto before = state_stamp();
    // The id is not in the library, so the source path is passed along and the job can do its work
    // without finding the item.
    start_job({{"job", job}, {"id", "gone"}, {"path", prep_test::media("v30.mp4")}, {"secs", 1.0}});
    expect_updated("gone");
    EXPECT_NE(state_stamp(), before) << job;
  }
  auto r = host->call("dump_state");
  ASSERT_TRUE(r && r->contains("ok"));
  // K is still the only item: a job that ends after its item was removed must not put it back.
  EXPECT_EQ((*r)["ok"]["library"]["media"].size(), 1u) << "nothing recreated";
}

TEST_F(PrepJobs, StartUpResumesAnUnfinishedProxy) {
  MediaItem pending = item("R", MediaKind::local_video, prep_test::media("v30.mp4"));
  // A stored proxying mark is what a host leaves when it stops in the middle of a job. No
  // start_job follows: start-up has to find the mark and run the proxy itself.
  pending.proxying = true;
  seed({pending});
  start();
  expect_updated("R");
  json r = dump_item("R");
  EXPECT_EQ(r["proxy_path"], proxy_dir + "/R_proxy.mp4");
  EXPECT_EQ(r["proxying"], false);
  // The lock is named after the item's id and lies in the private TMPDIR. It has to be released by
  // the time the update is sent, or a later proxy job for this item could find it held.
  EXPECT_FALSE(fs::exists(home / "tmp/vorn-cart-job-R-proxy.lock"));
}

}  // namespace
