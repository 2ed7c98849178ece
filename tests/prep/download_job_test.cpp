// Link downloads end to end: add_remote_media on the real start-up and dispatcher, the real
// yt-dlp against a loopback HTTP server, and the fake yt-dlp for what a server cannot show
// (failing runs, odd answers, progress in a chosen rhythm, a download that never ends).
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <tuple>

#include "media_fixtures.h"
#include "prep/download_host.h"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;

bool has_file(const json& m) { return m.is_object() && m["local_path"].is_string(); }
bool settled(const json& m) { return has_file(m) && !m["proxying"].get<bool>() && m["download_progress"].is_null(); }

class Downloads : public DownloadHost {
 protected:
  void seed_folders(std::optional<std::string> download_path = std::nullopt, uint32_t height = 1080) {
    State st = seed_state({seed_scene("s")});
    if (download_path) st.settings->download_path = *download_path;
    st.settings->output_width = height ? height * 16 / 9 : 640;
    st.settings->output_height = height;
    seed(st);
  }
  std::string add(const std::string& url) { return ok("add_remote_media", {{"url", url}})["id"].get<std::string>(); }

  // A 320x240 30/1 clip whose sound has six channels.
  fs::path six_channel_clip() {
    const fs::path clip = home_->path() / "six.mp4";
    const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=30:duration=1 -f lavfi -i "
                             "sine=duration=1 -ac 6 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac '" +
                             clip.string() + "'";
    EXPECT_EQ(std::system(make.c_str()), 0);
    return clip;
  }
};

TEST_F(Downloads, RealYtDlpFetchesIntoAPercentFolderAndPreparesTheClip) {
  fs::create_directories(served_dir());
  fs::copy_file(prep_test::media("v25.mp4"), served_dir() / "v25.mp4");
  LoopbackServer server(served_dir());
  ASSERT_NE(server.port(), 0);
  const std::string dl = (home_->path() / "100% clips").string();
  seed_folders(dl, 360);
  install_fake();
  start_with({{"FAKE_YTDLP_REAL", "/usr/bin/yt-dlp"}});

  const std::string url = server.url("v25.mp4");
  const json added = ok("add_remote_media", {{"url", url}});
  EXPECT_EQ(added["kind"], "remote_video");
  EXPECT_EQ(added["name"], url);
  EXPECT_EQ(added["download_progress"], 0.0);
  EXPECT_TRUE(added["local_path"].is_null());
  EXPECT_EQ(added["available"], true);
  // A link that is an option to yt-dlp stays a link.
  const fs::path pwned = home_->path() / "pwned";
  ok("add_remote_media", {{"url", "--exec=touch " + pwned.string()}});

  const json done = wait_item(added["id"], [](const json& m) { return settled(m) && m["proxy_path"].is_string(); },
                              60s);
  EXPECT_EQ(done["name"], "v25");
  const std::string file = dl + "/" + added["id"].get<std::string>() + ".mp4";  // named after the item
  EXPECT_EQ(done["local_path"], file);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::exists(done["proxy_path"].get<std::string>()));  // 25/1 needs one
  EXPECT_NE(log_text().find("[INFO] [download] completed: " + file), std::string::npos);

  const auto runs = runs_for(url);
  ASSERT_EQ(runs.size(), 3u);  // every run ends with "--" and the link
  EXPECT_EQ(runs[1].size(), 13u);  // ffmpeg is on PATH
  EXPECT_TRUE(wait_notice("Download failed: ", 30s));
  EXPECT_FALSE(fs::exists(pwned));
}

// Links that yt-dlp gives one id (the same file name, a name holding "/" once decoded, the
// same file under another query, two "index.m3u8" streams) each get a file of their own with
// their own media, also when they are fetched side by side.
TEST_F(Downloads, LinksThatShareAFileNameNeverShareAFile) {
  for (const auto& [dir, clip, secs] : {std::tuple{"a", "v30.mp4", 1}, std::tuple{"b", "a.wav", 2}}) {
    fs::create_directories(served_dir() / dir);
    fs::copy_file(prep_test::media(clip), served_dir() / dir / "clip.mp4");
    const std::string hls = "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=30:duration=" +
                            std::to_string(secs) + " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -f hls " +
                            "-hls_time 1 -hls_list_size 0 '" + (served_dir() / dir / "index.m3u8").string() + "'";
    ASSERT_EQ(std::system(hls.c_str()), 0);
  }
  LoopbackServer server(served_dir());
  ASSERT_NE(server.port(), 0);
  seed_folders(std::nullopt, 240);
  install_fake();
  start_with({{"FAKE_YTDLP_REAL", "/usr/bin/yt-dlp"}});

  struct Link {
    std::string url;
    std::optional<fs::path> served;  // the bytes a direct file must arrive with
    double secs = 0;                 // the length a stream must arrive with
  };
  const std::vector<Link> links = {
      {server.url("a/clip.mp4"), served_dir() / "a/clip.mp4"},
      {server.url("b/clip.mp4"), served_dir() / "b/clip.mp4"},
      {server.url("b/clip.mp4?take=2"), served_dir() / "b/clip.mp4"},
      {server.url("a%2Fclip.mp4"), served_dir() / "a/clip.mp4"},
      {server.url("a/index.m3u8"), std::nullopt, 1.0},
      {server.url("b/index.m3u8"), std::nullopt, 2.0},
  };
  std::vector<std::string> ids;
  for (const auto& l : links) ids.push_back(add(l.url));
  std::set<std::string> files;
  for (size_t i = 0; i < links.size(); ++i) {
    const json m = wait_item(ids[i], [](const json& m) { return settled(m) && m["duration_secs"].is_number(); }, 90s);
    ASSERT_TRUE(has_file(m)) << links[i].url << " " << m.dump();
    const std::string file = m["local_path"];
    EXPECT_EQ(fs::path(file).filename(), ids[i] + ".mp4") << links[i].url;
    if (links[i].served) EXPECT_EQ(read_file(file), read_file(*links[i].served)) << links[i].url;
    else EXPECT_NEAR(m["duration_secs"].get<double>(), links[i].secs, 0.2) << links[i].url;
    files.insert(file);
  }
  EXPECT_EQ(files.size(), links.size());
}

TEST_F(Downloads, ArgumentsFollowTheSettingsAndTheFfmpegFound) {
  struct Case {
    uint32_t height;
    bool only_tools;  // PATH without ffmpeg
    size_t download_args;
  } cases[] = {{1080, false, 13}, {0, true, 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    fresh_home();
    seed_folders(std::nullopt, c.height);
    install_fake();
    start_with({}, c.only_tools);
    const std::string url = "http://127.0.0.1:9/clip.mp4";
    const std::string id = add(url);
    wait_item(id, has_file);
    const auto runs = runs_for(url);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{"-j", "--no-playlist", "--", url}));
    ASSERT_EQ(runs[1].size(), c.download_args);
    const auto& format = runs[1][runs[1].size() - 5];
    if (c.height) {
      EXPECT_EQ(format.rfind("bestvideo[height<=1080][ext=mp4]", 0), 0u);
      EXPECT_TRUE(format.ends_with("best[height<=1080]/best"));
      EXPECT_EQ(runs[1][5], "--ffmpeg-location");
      EXPECT_TRUE(fs::path(runs[1][6]).is_absolute());
    } else {
      EXPECT_EQ(format, "bestvideo+bestaudio/best");
    }
    EXPECT_EQ(runs[2][1], "--get-filename");
    TearDown();
    host_.reset();
  }
}

TEST_F(Downloads, ProgressIsSavedInFivePointStepsAndEndsAbsent) {
  seed_folders();
  install_fake();
  start_with({{"FAKE_YTDLP_PROGRESS", "4.9,10.0,12.0,14.9,15.0,100"}, {"FAKE_YTDLP_GAP", "0.2"}});
  const std::string id = add("http://127.0.0.1:9/steps.mp4");

  // Every value the state file holds, in order, until the download is over and a while after.
  std::vector<json> seen;
  const auto until = std::chrono::steady_clock::now() + 15s;
  std::optional<std::chrono::steady_clock::time_point> finished;
  while (std::chrono::steady_clock::now() < until) {
    const json m = stored_item(id);
    if (m.is_object() && (seen.empty() || seen.back() != m["download_progress"])) seen.push_back(m["download_progress"]);
    if (has_file(m) && !finished) finished = std::chrono::steady_clock::now();
    if (finished && std::chrono::steady_clock::now() - *finished > 400ms) break;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(seen.size(), 5u) << json(seen).dump();
  EXPECT_EQ(seen[0], 0.0);
  EXPECT_NEAR(seen[1].get<double>(), 0.1, 1e-6);
  EXPECT_NEAR(seen[2].get<double>(), 0.15, 1e-6);
  EXPECT_NEAR(seen[3].get<double>(), 1.0, 1e-6);
  EXPECT_TRUE(seen[4].is_null());
}

TEST_F(Downloads, FailuresReachTheOperatorWithoutPasswords) {
  seed_folders();
  install_fake();
  six_channel_clip();
  start_with({{"FAKE_YTDLP_SOURCE", (home_->path() / "six.mp4").string()}});

  const std::string failing = "http://127.0.0.1:9/gone.mp4?fake_download=fail";
  const std::string failing_id = add(failing);
  auto failed = wait_notice("Download failed: yt-dlp download failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, (json{{"source", "Download"}, {"severity", "error"},
                           {"message", "Download failed: yt-dlp download failed"}}));
  EXPECT_TRUE(wait_item(failing_id, [](const json& m) { return m["download_progress"].is_null(); })["download_progress"]
                  .is_null());

  const std::string untitled = "http://127.0.0.1:9/untitled.mp4?fake_info=no_title";
  const std::string untitled_id = add(untitled);
  EXPECT_TRUE(wait_notice("Couldn't read source info: yt-dlp JSON: missing field `title`"));
  const json kept = wait_item(untitled_id, has_file);
  EXPECT_EQ(kept["name"], untitled);  // the download went on under the link's name

  add("http://127.0.0.1:9/nameless.mp4?fake_name=empty");
  auto nameless = wait_notice("Download failed: downloaded file not found at");
  ASSERT_TRUE(nameless);
  EXPECT_EQ((*nameless)["message"], "Download failed: downloaded file not found at ");

  // Odd links still reach yt-dlp as one argument after "--".
  for (const std::string& odd : {std::string(), std::string("a b\nc?fake_download=fail")}) {
    ok("add_remote_media", {{"url", odd}});
    EXPECT_TRUE(eventually([&] { return runs_for(odd).size() >= 2; }, 10s)) << odd;
  }

  const std::string secret = "http://user:s3cret@127.0.0.1:9/x.mp4?fake_info=fail&fake_download=fail";
  add(secret);
  auto info = wait_notice("Couldn't read source info: yt-dlp info failed: ERROR: [generic] Unable to download");
  ASSERT_TRUE(info);
  EXPECT_NE((*info)["message"].get<std::string>().find("http://***@127.0.0.1:9/x.mp4"), std::string::npos);
  ASSERT_TRUE(wait_notice("Download failed: yt-dlp download failed"));
  EXPECT_TRUE(eventually([&] { return log_text().find("FAILED for http://***@127.0.0.1") != std::string::npos; }, 5s));
  EXPECT_EQ(log_text().find("s3cret"), std::string::npos);
  EXPECT_EQ(log_text().find("x.mp4?fake_info"), std::string::npos);  // a query may carry a token too
  EXPECT_EQ((*info)["message"].get<std::string>().find("s3cret"), std::string::npos);
  EXPECT_EQ((*info)["message"].get<std::string>().find("fake_info"), std::string::npos);
  EXPECT_FALSE(host_->wait_for(
      [](const json& l) { return l.value("event", "") == "vorn-notify" && l.dump().find("s3cret") != std::string::npos; },
      300ms));
}

TEST_F(Downloads, MissingToolAndUnusableFolderFailTheDownload) {
  // No yt-dlp beside the program or on PATH.
  seed_folders();
  fs::create_directories(tools_dir());
  start_with({}, true);
  add("http://127.0.0.1:9/a.mp4");
  auto info = wait_notice("Couldn't read source info: ");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["message"], "Couldn't read source info: yt-dlp not found: " + std::string(std::strerror(ENOENT)) + " (os error 2)");
  auto failed = wait_notice("Download failed: ");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["message"], "Download failed: yt-dlp not found: " + std::string(std::strerror(ENOENT)) + " (os error 2)");
  TearDown();

  // A download folder that is a file.
  fresh_home();
  touch(home_->path() / "file");
  seed_folders((home_->path() / "file").string());
  install_fake();
  start_with();
  const std::string id = add("http://127.0.0.1:9/b.mp4");
  auto refused = wait_notice("Download failed: ");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["message"], "Download failed: " + std::string(std::strerror(ENOTDIR)) + " (os error 20)");
  EXPECT_EQ(runs_for("http://127.0.0.1:9/b.mp4").size(), 1u);  // the info query only
  EXPECT_TRUE(wait_item(id, [](const json& m) { return m["download_progress"].is_null(); })["download_progress"].is_null());
}

TEST_F(Downloads, FirstSiteGetsAProxyForMultichannelSound) {
  seed_folders(std::nullopt, 360);
  install_fake();
  six_channel_clip();
  start_with({{"FAKE_YTDLP_SOURCE", (home_->path() / "six.mp4").string()}});
  struct Case {
    std::string url;
    std::string kind;
    bool proxy;
  } cases[] = {
      {"http://127.0.0.1:9/a.mp4?from=youtube.com", "you_tube", true},
      {"http://127.0.0.1:9/b.mp4?from=youtu.be", "you_tube", true},
      {"http://127.0.0.1:9/c.mp4?from=vimeo.com", "vimeo", false},
      {"http://127.0.0.1:9/d.mp4?from=YouTube.com", "remote_video", false},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    const json added = ok("add_remote_media", {{"url", c.url}});
    EXPECT_EQ(added["kind"], c.kind) << c.url;
    ids.push_back(added["id"]);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    const json m = wait_item(ids[i], [](const json& m) { return settled(m) && m["width"].is_number(); }, 60s);
    EXPECT_EQ(m["proxy_path"].is_string(), cases[i].proxy) << cases[i].url << " " << m.dump();
  }
}

TEST_F(Downloads, AFailedProxyOfADownloadIsToldToTheOperator) {
  State st = seed_state({seed_scene("s")});
  st.settings->output_width = 640;
  st.settings->output_height = 360;
  st.settings->proxy_encoder = "no_such_encoder";
  seed(st);
  install_fake();
  six_channel_clip();
  start_with({{"FAKE_YTDLP_SOURCE", (home_->path() / "six.mp4").string()}});
  const std::string id = add("http://127.0.0.1:9/a.mp4?youtube.com");
  auto notice = wait_notice("Proxy generation failed: ", 30s);
  ASSERT_TRUE(notice);
  EXPECT_EQ((*notice)["source"], "Proxy");
  EXPECT_EQ((*notice)["severity"], "error");
  EXPECT_NE((*notice)["message"].get<std::string>().find("ffmpeg failed for "), std::string::npos);
  const json m = wait_item(id, [](const json& m) { return settled(m) && m["width"].is_number(); });
  EXPECT_TRUE(m["proxy_path"].is_null());
}

TEST_F(Downloads, ClosingDuringADownloadKillsYtDlpAndRemovesItsLock) {
  seed_folders();
  install_fake();
  const fs::path pid_file = home_->path() / "yt-dlp.pid";
  start_with({{"FAKE_YTDLP_DOWNLOAD", "slow"}, {"FAKE_YTDLP_PIDFILE", pid_file.string()}});
  const std::string id = add("http://127.0.0.1:9/slow.mp4");
  const fs::path lock = tmp_dir() / ("vorn-cart-job-" + id + "-download.lock");
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && fs::exists(lock); }, 10s));
  const pid_t pid = std::stoi(read_file(pid_file));
  EXPECT_EQ(read_file(lock), std::to_string(pid));

  ok("set_warn_jobs_at_exit", {{"on", false}});
  host_->send("close_window");
  EXPECT_EQ(host_->wait_exit(5s), 0);
  host_.reset();
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 2s));
  EXPECT_FALSE(fs::exists(lock));
}

// yt-dlp merging formats runs ffmpeg of its own; taking the item out of its scene ends both.
TEST_F(Downloads, CancellingAMergingDownloadEndsYtDlpsFfmpegToo) {
  seed(seed_state({seed_scene("s")}));
  install_fake();
  const fs::path pid_file = home_->path() / "yt-dlp.pid";
  const fs::path merger_pid = home_->path() / "merger.pid";
  start_with({{"FAKE_YTDLP_DOWNLOAD", "merge"},
              {"FAKE_YTDLP_PIDFILE", pid_file.string()},
              {"FAKE_YTDLP_MERGER_PIDFILE", merger_pid.string()}});
  const std::string id = add("http://127.0.0.1:9/merged.mp4");
  const fs::path lock = tmp_dir() / ("vorn-cart-job-" + id + "-download.lock");
  ASSERT_TRUE(eventually([&] { return !read_file(merger_pid).empty() && fs::exists(lock); }, 20s));
  const pid_t ytdlp = std::stoi(read_file(pid_file));
  const pid_t merger = std::stoi(read_file(merger_pid));
  ASSERT_EQ(::kill(merger, 0), 0);

  ok("remove_media_from_scene", {{"sceneId", "s"}, {"mediaId", id}});
  EXPECT_TRUE(eventually([&] { return job_count() == 0; }, 10s));
  // Both are gone (the host reaps yt-dlp; the merger, re-parented, is reaped by init or
  // the namespace's first process).
  auto gone = [](pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  };
  EXPECT_TRUE(eventually([&] { return gone(ytdlp) && gone(merger); }, 5s));
  EXPECT_FALSE(fs::exists(lock));
}

TEST_F(Downloads, AnInterruptedDownloadResumesAtStart) {
  State st = seed_state({seed_scene("s", {"link"})});
  MediaItem link = seed_item("link");
  link.kind = MediaKind::remote_video;
  link.source = "http://127.0.0.1:9/resumed.mp4";
  link.name = link.source;
  link.local_path.reset();
  link.download_progress = 0.37f;
  st.media.push_back(link);
  seed(st);
  install_fake();
  start_with();
  const json done = wait_item("link", has_file);
  EXPECT_EQ(done["name"], "resumed");
  EXPECT_TRUE(done["download_progress"].is_null());
  EXPECT_EQ(runs_for(link.source).size(), 3u);
}

}  // namespace
}  // namespace vorn::testing
