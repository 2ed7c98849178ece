// Adding links and restarting an item's preparation through the real dispatcher: which file
// each thumbnail command works on (a recording ffmpeg), the refusals that change nothing,
// the proxy flag and the download restart saved and announced before their jobs run.
#include <cstdlib>

#include "library/add_remote.h"
#include "library/regenerate.h"
#include "prep/download_host.h"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;

TEST(RemoteKind, HostNamesDecideTheKind) {
  struct Case {
    const char* url;
    MediaKind kind;
  } cases[] = {
      {"https://www.youtube.com/watch?v=x", MediaKind::you_tube},
      {"https://youtu.be/x", MediaKind::you_tube},
      {"https://vimeo.com/1", MediaKind::vimeo},
      {"http://example.org/v.mp4?via=vimeo.com", MediaKind::vimeo},
      {"https://vimeo.com/?youtube.com", MediaKind::you_tube},  // the first site is tested first
      {"https://www.YouTube.com/watch", MediaKind::remote_video},
      {"https://Vimeo.com/1", MediaKind::remote_video},
      {"", MediaKind::remote_video},
  };
  for (const auto& c : cases) EXPECT_EQ(library::remote_media_kind(c.url), c.kind) << c.url;
}

TEST(ThumbnailSource, FileChoiceByKindAndCommand) {
  MediaItem both;
  both.local_path = "/l";
  both.proxy_path = "/p";
  MediaItem local_only;
  local_only.local_path = "/l";
  MediaItem proxy_only;
  proxy_only.proxy_path = "/p";
  struct Case {
    MediaItem item;
    MediaKind kind;
    bool at_time;
    std::optional<std::string> file;
  } cases[] = {
      {both, MediaKind::local_audio, false, "/l"},  {both, MediaKind::local_audio, true, "/p"},
      {both, MediaKind::local_video, false, "/p"},  {both, MediaKind::you_tube, true, "/p"},
      {local_only, MediaKind::local_video, false, "/l"}, {proxy_only, MediaKind::local_audio, false, "/p"},
      {MediaItem{}, MediaKind::remote_video, false, std::nullopt},
  };
  for (auto& c : cases) {
    c.item.kind = c.kind;
    EXPECT_EQ(library::thumbnail_source(c.item, c.at_time), c.file);
  }
}

class Regenerate : public DownloadHost {
 protected:
  // A 2 s clip under each of the names given, in this test's HOME.
  void clips(std::initializer_list<const char*> names) {
    const fs::path first = home_->path() / *names.begin();
    const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=30:duration=2 -pix_fmt yuv420p '" +
                             first.string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    for (const char* n : names)
      if (home_->path() / n != first) fs::copy_file(first, home_->path() / n);
  }
  std::string at_home(const char* name) const { return (home_->path() / name).string(); }

  bool updated(const std::string& id, std::chrono::milliseconds limit = 20s) {
    return host_->wait_for([&](const json& l) { return l.value("event", "") == "media-updated" && l["payload"] == id; },
                           limit)
        .has_value();
  }

  // The ffmpeg runs (argument lists) recorded by the tools folder's wrapper.
  std::vector<std::vector<std::string>> ffmpeg_runs() const {
    std::vector<std::vector<std::string>> runs;
    std::ifstream in(tools_dir() / "ffmpeg.log");
    for (std::string line; std::getline(in, line);) {
      if (line == "--run") runs.emplace_back();
      else if (!runs.empty()) runs.back().push_back(line);
    }
    return runs;
  }
  // The seeks of the thumbnail runs on `file`, in order ("" for a run without one).
  std::vector<std::string> thumbnail_seeks(const std::string& file) const {
    std::vector<std::string> seeks;
    for (const auto& r : ffmpeg_runs()) {
      auto at = std::find(r.begin(), r.end(), "-i");
      if (at == r.end() || at + 1 == r.end() || at[1] != file) continue;
      if (std::find(r.begin(), r.end(), "-vframes") == r.end()) continue;
      auto ss = std::find(r.begin(), r.end(), "-ss");
      seeks.push_back(ss == r.end() ? std::string() : ss[1]);
    }
    return seeks;
  }
};

TEST_F(Regenerate, EachThumbnailCommandWorksOnItsFile) {
  clips({"alocal.mp4", "aproxy.mp4", "vlocal.mp4", "vproxy.mp4"});
  MediaItem aud = seed_item("aud");
  aud.kind = MediaKind::local_audio;
  aud.local_path = at_home("alocal.mp4");
  aud.proxy_path = at_home("aproxy.mp4");
  MediaItem vid = seed_item("vid");
  vid.local_path = at_home("vlocal.mp4");
  vid.proxy_path = at_home("vproxy.mp4");
  vid.duration_secs = 2.0;
  seed(seed_state({seed_scene("s", {"aud", "vid"})}, {aud, vid}));
  fs::create_directories(tools_dir());
  touch(tools_dir() / "ffmpeg", "#!/bin/sh\n{ echo --run; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> '" +
                                    (tools_dir() / "ffmpeg.log").string() + "'\nexec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(tools_dir() / "ffmpeg", fs::perms(0755));
  start_with();

  EXPECT_TRUE(ok("generate_thumbnail_at", {{"id", "aud"}, {"secs", 1.234}}).is_null());
  ASSERT_TRUE(updated("aud"));
  EXPECT_EQ(thumbnail_seeks(*aud.proxy_path), std::vector<std::string>{"1.234"});
  EXPECT_EQ(stored_item("aud")["thumbnail_version"], 1);

  EXPECT_TRUE(ok("regenerate_thumbnail", {{"id", "aud"}}).is_null());
  ASSERT_TRUE(updated("aud"));
  EXPECT_EQ(thumbnail_seeks(*aud.local_path).size(), 1u);

  EXPECT_TRUE(ok("regenerate_thumbnail", {{"id", "vid"}}).is_null());
  ASSERT_TRUE(updated("vid"));
  EXPECT_EQ(thumbnail_seeks(*vid.proxy_path).size(), 1u);
  EXPECT_TRUE(thumbnail_seeks(*vid.local_path).empty());
  EXPECT_EQ(stored_item("vid")["thumbnail_version"], 1);

  // A time past the end is handed on; the job fails quietly (nothing saved or announced).
  EXPECT_TRUE(ok("generate_thumbnail_at", {{"id", "vid"}, {"secs", 99.0}}).is_null());
  EXPECT_TRUE(eventually([&] { return thumbnail_seeks(*vid.proxy_path).size() == 2; }, 10s));
  EXPECT_EQ(thumbnail_seeks(*vid.proxy_path).back(), "99.000");
  EXPECT_TRUE(eventually([&] { return job_count() == 0; }, 10s));
  EXPECT_FALSE(updated("vid", 200ms));
  EXPECT_EQ(stored_item("vid")["thumbnail_version"], 1);

  // Picks made in quick succession take turns: each is made, the last one stays.
  EXPECT_TRUE(ok("generate_thumbnail_at", {{"id", "vid"}, {"secs", 0.5}}).is_null());
  EXPECT_TRUE(ok("generate_thumbnail_at", {{"id", "vid"}, {"secs", 1.5}}).is_null());
  EXPECT_TRUE(eventually([&] { return stored_item("vid")["thumbnail_version"] == 3; }, 20s));
  const auto seeks = thumbnail_seeks(*vid.proxy_path);
  ASSERT_EQ(seeks.size(), 4u);
  EXPECT_EQ(seeks[2], "0.500");
  EXPECT_EQ(seeks[3], "1.500");
}

TEST_F(Regenerate, RefusalsChangeNothingAndRestartsAreSavedFirst) {
  MediaItem link = seed_item("link");  // a link not downloaded yet
  link.kind = MediaKind::you_tube;
  link.source = "http://127.0.0.1:9/link.mp4";
  MediaItem proxy_only = seed_item("proxy-only");
  proxy_only.proxy_path = at_home("p.mp4");
  MediaItem done = seed_item("done");  // a finished download
  done.kind = MediaKind::remote_video;
  done.source = "http://127.0.0.1:9/done.mp4";
  done.local_path = at_home("done.mp4");
  MediaItem local = seed_item("local");
  local.local_path = local.source;
  seed(seed_state({seed_scene("s", {"link", "proxy-only", "done", "local"})}, {link, proxy_only, done, local}));
  install_fake();
  stuck_ffmpeg();
  start_with({{"FAKE_YTDLP_DOWNLOAD", "slow"}});

  const FileStamp before = stamp();
  struct Refusal {
    const char* cmd;
    json args;
    const char* text;
  } refusals[] = {
      {"regenerate_thumbnail", {{"id", "nope"}}, "media not found"},
      {"generate_thumbnail_at", {{"id", "nope"}, {"secs", 1.0}}, "media not found"},
      {"regenerate_proxy", {{"id", "nope"}}, "media not found"},
      {"retry_download", {{"id", "nope"}}, "media not found"},
      {"regenerate_thumbnail", {{"id", "link"}}, "no local file"},
      {"generate_thumbnail_at", {{"id", "link"}, {"secs", -1.0}}, "no local file"},
      {"regenerate_proxy", {{"id", "link"}}, "no local file"},
      {"regenerate_proxy", {{"id", "proxy-only"}}, "no local file"},
  };
  for (const auto& r : refusals) EXPECT_EQ(err(r.cmd, r.args), r.text) << r.cmd << " " << r.args.dump();
  EXPECT_EQ(stamp(), before);
  EXPECT_EQ(job_count(), 0u);

  // The proxy flag is saved and announced by the command; its job never ends here.
  EXPECT_TRUE(ok("regenerate_proxy", {{"id", "done"}}).is_null());
  EXPECT_EQ(stored_item("done")["proxying"], true);
  EXPECT_TRUE(updated("done"));

  // A restart saves 0.0 and announces it before its reply.
  EXPECT_TRUE(ok("retry_download", {{"id", "done"}}).is_null());
  EXPECT_EQ(stored_item("done")["download_progress"], 0.0);
  EXPECT_TRUE(updated("done"));

  // While they run, a second request of either kind is refused and changes nothing: two of
  // them would write one file.
  ASSERT_TRUE(eventually([&] { return job_count() == 2; }, 5s));
  const FileStamp running = stamp();
  EXPECT_EQ(err("regenerate_proxy", {{"id", "done"}}), library::kProxyBusy);
  EXPECT_EQ(err("retry_download", {{"id", "done"}}), library::kDownloadBusy);
  EXPECT_EQ(stamp(), running);
  EXPECT_EQ(job_count(), 2u);  // the proxy and the download
  // A local item's path is handed on as its link, after "--".
  EXPECT_TRUE(ok("retry_download", {{"id", "local"}}).is_null());
  EXPECT_TRUE(eventually([&] { return runs_for(local.source).size() == 2; }, 10s));
}

TEST_F(Regenerate, AddingAKnownLinkReusesItsItem) {
  seed(seed_state({seed_scene("s")}));
  install_fake();
  start_with({{"FAKE_YTDLP_DOWNLOAD", "slow"}});
  const std::string url = "http://127.0.0.1:9/same.mp4";
  const json first = ok("add_remote_media", {{"url", url}});
  const json again = ok("add_remote_media", {{"url", url}});
  EXPECT_EQ(first["id"], again["id"]);
  const json st = state_file();
  EXPECT_EQ(st["media"].size(), 1u);
  EXPECT_EQ(st["scenes"][0]["media_ids"], json::array({first["id"]}));
  EXPECT_TRUE(eventually([&] { return runs_for(url).size() == 2; }, 10s));
  EXPECT_EQ(job_count(), 1u);  // the first add's download only
}

}  // namespace
}  // namespace vorn::testing
