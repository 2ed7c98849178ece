// The orphan scan and cleanup through the real dispatcher, on one seeded library whose
// folders hold every kind of file the name rules and the spared cases speak of.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "job_host.h"
#include "library/orphans.h"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;

std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

MediaItem link_item(const std::string& id, MediaKind kind, const std::string& local_path) {
  return seed_item(id).kind(kind).source("https://example.invalid/" + id).local_path(local_path);
}

class Orphans : public JobHost {
 protected:
  fs::path dl_dir() const { return home_->path() / "downloads"; }

  // The fixture library. In scenes: abc (twice), inlink, making (a proxy in the making,
  // which start-up resumes with an ffmpeg that never finishes). In the pool only: gone,
  // gonelink, outside, vialink, dup, gonesound (a link that turned out to be sound), and the
  // operator's own files lying in each managed folder under names our files have: orig-p,
  // orig-t, orig-a.
  void seed_fixture() {
    const std::string proxy = proxy_dir().string(), thumbs = thumb_dir().string(), dl = dl_dir().string();
    MediaItem abc = seed_item("abc");
    // Written with a folder setting that ends in "/": another text for the file the scan finds.
    abc.proxy_path = proxy + "//abc_proxy.mp4";
    abc.thumbnail_path = thumbs + "/abc.jpg";
    MediaItem inlink = link_item("inlink", MediaKind::you_tube, dl + "/inlink.mp4");
    MediaItem making = seed_item("making");
    making.local_path = (home_->path() / "making-source.mp4").string();
    making.proxying = true;
    MediaItem gone = seed_item("gone");
    gone.local_path = dl + "/gone-local.mp4";  // the operator's own file: never deleted
    gone.proxy_path = proxy + "/gone_proxy.mp4";
    std::vector<MediaItem> media = {abc,
                                    inlink,
                                    making,
                                    gone,
                                    link_item("gonelink", MediaKind::you_tube, dl + "/gonelink.mp4"),
                                    link_item("outside", MediaKind::vimeo, dl + "/../outside.mp4"),
                                    link_item("vialink", MediaKind::remote_video, dl + "/linked/far.mp4"),
                                    link_item("dup", MediaKind::you_tube, dl + "/inlink.mp4"),
                                    link_item("gonesound", MediaKind::local_audio, dl + "/gonesound.m4a"),
                                    original("orig-p", proxy + "/show_proxy.mp4"),
                                    original("orig-t", thumbs + "/orig-t.jpg"),
                                    original("orig-a", dl + "/orig-a.m4a")};
    State st = seed_state({seed_scene("s1", {"abc", "inlink"}), seed_scene("s2", {"abc", "making", "noitem"})}, media);
    st.settings->proxy_media_path = proxy + "/";
    seed(st);

    for (const char* name : {"abc_proxy.mp4", "abc.peaks.bin", "abc.bin", "abc.peaks.bin.bak", "x.MP4", "notes.txt",
                             "x.mp4", "gone_proxy.mp4", "gone.peaks.bin", "making_proxy.mp4", "show_proxy.mp4",
                             "making_proxy.mp4.tmp"})
      touch(proxy_dir() / name);
    fs::create_directories(proxy_dir() / "folder.mp4");
    fs::create_symlink(home_->path() / "nothing-here.mp4", proxy_dir() / "dangling.mp4");
    touch(home_->path() / "precious.mp4");
    fs::create_symlink(home_->path() / "precious.mp4", proxy_dir() / "outlink.mp4");
    for (const char* name : {"abc.jpg", "gone.jpg", "ghost.jpg", "x.JPG", kRemovedItem, "orig-t.jpg"})
      touch(thumb_dir() / name);
    for (const char* name : {"inlink.mp4", "gone-local.mp4", "gonelink.mp4", "clip.mp4.part", "clip.mp4",
                             "gonesound.m4a", "orig-a.m4a"})
      touch(dl_dir() / name);
    touch(home_->path() / "outside.mp4");
    touch(home_->path() / "far" / "far.mp4");
    fs::create_symlink(home_->path() / "far", dl_dir() / "linked");
    touch(*making.local_path);
  }

  // The thumbnail of an item removed from the library earlier: named after an id of the
  // library's own form.
  static constexpr const char* kRemovedItem = "0b7e0d2c-6f1e-4c2a-9d4e-1a2b3c4d5e6f.jpg";

  // An item for a file the operator added: its own source.
  static MediaItem original(const std::string& id, const std::string& path) {
    return seed_item(id)
        .kind(path.ends_with(".m4a") ? MediaKind::local_audio : MediaKind::local_video)
        .source(path)
        .local_path(path);
  }

  // What the cleanup deletes, beside the fixture: only files this program wrote. Files it
  // did not (x.mp4, a link named outlink.mp4, ghost.jpg) stay whatever folder holds them.
  const std::set<std::string> deleted_proxies = {"gone_proxy.mp4", "gone.peaks.bin"};
  const std::set<std::string> deleted_thumbs = {"gone.jpg", kRemovedItem};
  const std::set<std::string> deleted_downloads = {"gonelink.mp4", "gonesound.m4a", "clip.mp4.part"};
  const std::string scan_text =
      R"({"scene_count":2,"pool_item_count":12,"items_in_scenes":3,"items_not_in_scenes":9,"orphan_proxy_count":1,)"
      R"("orphan_peak_count":1,"orphan_thumb_count":2,"orphan_download_count":3})";

  json media_ids() { return json(ids(ok("get_full_state")["media"])); }
};

}  // namespace

TEST_F(Orphans, CleanupDeletesExactlyWhatTheScanCounts) {
  seed_fixture();
  const auto proxies = listing(proxy_dir()), thumbs = listing(thumb_dir()), downloads = listing(dl_dir());
  start_private(stuck_ffmpeg());
  // The proxy of "making" is under way, and stays so.
  ASSERT_TRUE(eventually([&] { return fs::exists(proxy_lock("making")); }, 10s));

  EXPECT_EQ(raw("scan_orphans"), scan_text);
  // A partial download is spared while a download job is registered.
  ok("start_test_job", {{"media", "elsewhere"}, {"kind", "download"}, {"secs", 0.3}});
  EXPECT_EQ(ok("scan_orphans")["orphan_download_count"], 2);
  ASSERT_TRUE(eventually([&] { return job_count() == 1; }, 5s));
  const FileStamp before = stamp();
  EXPECT_EQ(raw("scan_orphans"), scan_text);
  EXPECT_EQ(stamp(), before);  // a scan writes nothing

  EXPECT_EQ(raw("cleanup_orphans"), R"({"files_removed":7,"items_removed":9})");
  EXPECT_EQ(host_->wait_event("media-updated", 5s), json(""));
  auto without = [](std::set<std::string> all, const std::set<std::string>& gone) {
    for (const auto& g : gone) all.erase(g);
    return all;
  };
  EXPECT_EQ(listing(proxy_dir()), without(proxies, deleted_proxies));
  EXPECT_EQ(listing(thumb_dir()), without(thumbs, deleted_thumbs));
  EXPECT_EQ(listing(dl_dir()), without(downloads, deleted_downloads));
  // Links go, never what they point to; files outside the download folder stay.
  for (const char* kept : {"precious.mp4", "outside.mp4", "far/far.mp4", "making-source.mp4"})
    EXPECT_TRUE(fs::exists(home_->path() / kept)) << kept;
  EXPECT_EQ(media_ids(), json({"abc", "inlink", "making"}));
  EXPECT_EQ(json(ids(state_file()["media"])), json({"abc", "inlink", "making"}));
  EXPECT_EQ(state_file()["scenes"][1]["media_ids"], json({"abc", "making", "noitem"}));

  EXPECT_EQ(raw("cleanup_orphans"), R"({"files_removed":0,"items_removed":0})");
  EXPECT_EQ(ok("scan_orphans"), json::parse(R"({"scene_count":2,"pool_item_count":3,"items_in_scenes":3,)"
                                            R"("items_not_in_scenes":0,"orphan_proxy_count":0,"orphan_peak_count":0,)"
                                            R"("orphan_thumb_count":0,"orphan_download_count":0})"));
}

TEST_F(Orphans, MissingFoldersCountNothingAndCleanupRemovesItemsOnly) {
  State st = seed_state({seed_scene("s", {"kept"})},
                        {seed_item("kept"), seed_item("a"), link_item("b", MediaKind::you_tube, "/nowhere/b.mp4")});
  st.settings->proxy_media_path = (home_->path() / "no-proxy").string();
  st.settings->thumbnail_cache_path = (home_->path() / "a-file").string();  // a file, not a folder
  st.settings->download_path = (home_->path() / "no-downloads").string();
  touch(home_->path() / "a-file");
  seed_and_start(st);
  EXPECT_EQ(raw("scan_orphans"),
            R"({"scene_count":1,"pool_item_count":3,"items_in_scenes":1,"items_not_in_scenes":2,)"
            R"("orphan_proxy_count":0,"orphan_peak_count":0,"orphan_thumb_count":0,"orphan_download_count":0})");
  EXPECT_EQ(raw("cleanup_orphans"), R"({"files_removed":0,"items_removed":2})");
  EXPECT_EQ(media_ids(), json({"kept"}));
  EXPECT_TRUE(fs::exists(home_->path() / "a-file"));
}

TEST_F(Orphans, AFailedSaveAnswersItsTextAfterTheFilesAreGone) {
  MediaItem gone = seed_item("gone");
  seed_and_start(seed_state({seed_scene("s")}, {gone}));
  touch(proxy_dir() / "gone_proxy.mp4");
  touch(thumb_dir() / "gone.jpg");
  ok("get_full_state");
  fs::remove(state_path());
  fs::create_directories(state_path());
  const json r = call("cleanup_orphans");
  EXPECT_EQ(r, json({{"id", r["id"]}, {"err", "writing " + state_path().string()}}));
  EXPECT_FALSE(fs::exists(proxy_dir() / "gone_proxy.mp4"));
  EXPECT_FALSE(fs::exists(thumb_dir() / "gone.jpg"));
  EXPECT_EQ(media_ids(), json::array());  // removed in memory, for the next good write
  EXPECT_FALSE(host_->wait_event("media-updated", 300ms));
}

TEST(OrphanHelpers, AFileGoneBeforeItsDeletionIsNotCounted) {
  TempDir d;
  touch(d / "a.mp4");
  touch(d / "b.jpg");
  library::OrphanFiles files;
  files.proxies = {(d / "a.mp4").string(), (d / "vanished.mp4").string()};
  files.thumbnails = {(d / "b.jpg").string()};
  files.downloads = {(d / "b.jpg").string()};  // already deleted as a thumbnail
  EXPECT_EQ(library::delete_orphan_files(files), 2u);
  EXPECT_TRUE(fs::is_empty(d.path()));
}

}  // namespace vorn::testing
