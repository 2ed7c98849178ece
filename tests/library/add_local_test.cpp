// Adding local files through the real dispatcher: the new item's values, one item per
// source, the active scene, and a state file that cannot be written. The sources here are
// missing or not media, so their discovery jobs end at once without an event (what the job
// does with real clips is tested with the job).
#include <chrono>
#include <thread>

#include "library/add_media.h"
#include "library_host.h"
#include "support/lavfi_media.h"

namespace vorn::testing {
namespace {

// Both rules look at the last real part of the path, after trailing slashes and "." are dropped.
// Only its last extension counts, in any letter case, and whatever is not a known audio extension
// is video. So "flac.tar" is video, ".opus" is a name without an extension, and the link's
// extension is ".mp3?x=1", which matches nothing. Paths with no usable last part are named
// "unknown".
TEST(AddMediaRules, NameAndKindFromThePath) {
  const struct {
    const char* path;
    const char* name;
    MediaKind kind;
  } cases[] = {
      {"/m/Song.FLAC", "Song", MediaKind::local_audio},
      {"/m/Track.Mp3", "Track", MediaKind::local_audio},
      {"a.wav", "a", MediaKind::local_audio},
      {"x.ogg", "x", MediaKind::local_audio},
      {"x.AAC", "x", MediaKind::local_audio},
      {"x.m4a", "x", MediaKind::local_audio},
      {"x.opus", "x", MediaKind::local_audio},
      {"/m/clip.MP4", "clip", MediaKind::local_video},
      {"/m/noext", "noext", MediaKind::local_video},
      {"/m/.opus", ".opus", MediaKind::local_video},
      {"/m/archive.tar.flac", "archive.tar", MediaKind::local_audio},
      {"/m/flac.tar", "flac", MediaKind::local_video},
      {"/", "unknown", MediaKind::local_video},
      {"/a/..", "unknown", MediaKind::local_video},
      {"", "unknown", MediaKind::local_video},
      {".", "unknown", MediaKind::local_video},
      {"./", "unknown", MediaKind::local_video},
      {"/a/b/.", "b", MediaKind::local_video},
      {"/a/b.wav/", "b", MediaKind::local_audio},
      {"/a//b.wav//", "b", MediaKind::local_audio},
      {"/a/./b.mp3", "b", MediaKind::local_audio},
      {"clip.", "clip", MediaKind::local_video},
      {"/m/caf\xc3\xa9.WAV", "caf\xc3\xa9", MediaKind::local_audio},
      {"http://host/path/show.mp3?x=1", "show", MediaKind::local_video},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(library::local_media_name(c.path), c.name) << c.path;
    EXPECT_EQ(library::local_media_kind(c.path), c.kind) << c.path;
  }
}

TEST(AddMediaRules, AnExistingSourceJoinsTheActiveSceneOnce) {
  State st;
  MediaItem m = seed_item("m1");
  st.media = {m};
  st.scenes = {seed_scene("a", {"x"}), seed_scene("b", {"m1"})};
  // An empty result tells the caller that the source is new and needs an item of its own.
  EXPECT_FALSE(library::place_existing(st, "/media/M1.mp4")) << "sources compare byte for byte";
  EXPECT_EQ(library::place_existing(st, "/media/m1.mp4"), m) << "no active scene";
  EXPECT_EQ(st.scenes[0].media_ids, std::vector<std::string>{"x"});
  st.active_scene_id = "a";
  // The second round finds the id already in the scene and must not append it again.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(library::place_existing(st, "/media/m1.mp4"), m);
  EXPECT_EQ(st.scenes[0].media_ids, (std::vector<std::string>{"x", "m1"}));
  // Membership in another scene neither stops the item from joining the active one nor changes.
  EXPECT_EQ(st.scenes[1].media_ids, std::vector<std::string>{"m1"});
}

// Each test seeds a state, starts the host and then compares three views: the command's reply, the
// state file on disk, and the events sent.
class AddLocal : public LibraryHost {
 protected:
  json add(const std::string& path) { return ok("add_local_media", {{"path", path}}); }

  // Polls for roughly ten seconds. A time-out is recorded as a failure without ending the test, so
  // the checks after it still run.
  void wait_jobs_done() {
    for (int i = 0; i < 1000; ++i) {
      if (ok("job_count") == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "jobs still running";
  }

  // When no event is expected, this takes the full time. Call wait_jobs_done() first, or a job
  // that is still running could send its event after the check.
  bool any_update(std::chrono::milliseconds within = std::chrono::milliseconds(100)) {
    return host_->wait_event("media-updated", within).has_value();
  }

  // Read from the file and not asked from the host, so these show what was really saved.
  json saved_media() const { return state_file()["media"]; }
  json saved_scene(size_t i) const { return state_file()["scenes"][i]["media_ids"]; }
};

}  // namespace

TEST_F(AddLocal, NewItemTakesItsDefaultsAndJoinsTheActiveScene) {
  seed_and_start(seed_state({seed_scene("a", {"m0"}), seed_scene("b")}, {seed_item("m0")}));
  const std::string missing = (home_->path() / "v30.mp4").string();
  const std::string text = raw("add_local_media", {{"path", missing}});
  // ordered_json keeps the keys as they stand in the text, while plain json sorts them. The order
  // is therefore checked on this one and the values on the other.
  const auto reply = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "name", "kind", "source", "local_path", "proxy_path", "thumbnail_path",
                      "thumbnail_version", "duration_secs", "width", "height", "fps_num", "fps_den",
                      "in_marker_secs", "out_marker_secs", "tags", "download_progress", "proxying",
                      "waveform_peaks", "available", "volume_scale", "loop_mode", "stale"}));
  const std::string id = reply["id"];
  EXPECT_EQ(id.size(), 36u);
  // The groups of a UUID are 8, 4 and 4 digits long, so with two dashes the version digit is at
  // index 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(id[14], '4') << "version 4";
  json expected = {{"id", id},
                   {"name", "v30"},
                   {"kind", "local_video"},
                   {"source", missing},
                   {"local_path", missing},
                   {"proxy_path", nullptr},
                   {"thumbnail_path", nullptr},
                   {"thumbnail_version", 0},
                   {"duration_secs", nullptr},
                   {"width", nullptr},
                   {"height", nullptr},
                   {"fps_num", nullptr},
                   {"fps_den", nullptr},
                   {"in_marker_secs", nullptr},
                   {"out_marker_secs", nullptr},
                   {"tags", json::array()},
                   {"download_progress", nullptr},
                   {"proxying", false},
                   {"waveform_peaks", nullptr},
                   {"available", false},
                   {"volume_scale", 1.0},
                   {"loop_mode", false},
                   {"stale", false}};
  EXPECT_EQ(json::parse(text), expected);
  // Checked in the text because json compares 1 and 1.0 as equal, so the comparison above would
  // not notice an integer.
  EXPECT_NE(text.find("\"volume_scale\":1.0"), std::string::npos) << text;

  // Saved at once, at the end of the pool and of the active scene only.
  EXPECT_EQ(saved_media().size(), 2u);
  // Index 1 is right after the seeded m0, which shows that new items go to the end.
  EXPECT_EQ(saved_media()[1], expected);
  EXPECT_EQ(saved_scene(0), json({"m0", id}));
  EXPECT_EQ(saved_scene(1), json::array());

  wait_jobs_done();
  EXPECT_FALSE(any_update()) << "discovery of a missing file tells no one";

  // An existing file is available; its name and kind come from the path alone.
  const fs::path song = home_->path() / "Song.FLAC";
  // Zero bytes are enough here: availability only asks for the file to exist, and no part of the
  // reply depends on its content.
  touch(song, "");
  json added = add(song.string());
  EXPECT_EQ(added["available"], true);
  EXPECT_EQ(added["kind"], "local_audio");
  EXPECT_EQ(added["name"], "Song");
  EXPECT_NE(added["id"], id);
}

TEST_F(AddLocal, OneSourceIsOneItem) {
  // An item from a link with no local path, to show that the search goes by the source alone.
  MediaItem remote = seed_item("r1");
  remote.kind = MediaKind::remote_video;
  remote.source = "https://example.com/v?id=1";
  remote.local_path.reset();
  // m1 is in scene b but not in the active scene a.
  seed_and_start(seed_state({seed_scene("a"), seed_scene("b", {"m1"})}, {seed_item("m1"), remote}));

  json reused = add("/media/m1.mp4");
  // Compared with the whole stored item, so a reuse that reset tags, markers or other fields would
  // fail.
  EXPECT_EQ(reused, state_file()["media"][0]) << "the stored item, unchanged";
  EXPECT_EQ(saved_scene(0), json({"m1"}));
  // Taken once the id is in the scene, so that the next call has nothing left to change and a new
  // stamp can only come from an unconditional write.
  const FileStamp once = stamp();
  EXPECT_EQ(add("/media/m1.mp4")["id"], "m1");
  EXPECT_EQ(saved_scene(0), json({"m1"})) << "listed once";
  EXPECT_NE(stamp(), once) << "written again all the same";
  EXPECT_EQ(add("https://example.com/v?id=1")["kind"], "remote_video") << "a link's item is found by its source too";
  EXPECT_EQ(saved_scene(0), json({"m1", "r1"}));
  EXPECT_EQ(ok("job_count"), 0) << "a reused item starts no job";

  // A new file, then the same text again; other written forms are other sources.
  const std::string path = (home_->path() / "v30.mp4").string();
  const std::string id = add(path)["id"];
  // The first add starts a discovery job; only after it has ended does a count of 0 below say
  // something about the second add.
  wait_jobs_done();
  const FileStamp before = stamp();
  EXPECT_EQ(add(path)["id"], id);
  EXPECT_EQ(ok("job_count"), 0);
  EXPECT_NE(stamp(), before);
  // "/./", "//" and a capital V are kept as typed. Two of these name the same file on disk, yet
  // each gets an item, because sources are compared as text.
  for (const std::string& other : {home_->path().string() + "/./v30.mp4", home_->path().string() + "//v30.mp4",
                                  (home_->path() / "V30.mp4").string()})
    EXPECT_NE(add(other)["id"], id) << other;
  // Two seeded items, v30.mp4 and its three other spellings. The active scene also has six: m1 and
  // r1 joined by reuse, the other four as new items.
  EXPECT_EQ(saved_media().size(), 6u);
  EXPECT_EQ(saved_scene(0).size(), 6u);
  EXPECT_EQ(saved_scene(1), json({"m1"}));
  wait_jobs_done();
  EXPECT_FALSE(any_update());
}

TEST_F(AddLocal, RelativeFormsAreDifferentSourcesAndOverlappingCallsMakeOneItem) {
  seed_and_start(seed_state({seed_scene("a")}));
  EXPECT_NE(add("./v30.mp4")["id"], add("v30.mp4")["id"]);
  EXPECT_EQ(saved_media().size(), 2u);

  const std::string path = (home_->path() / "dropped twice.mp4").string();
  // Both requests go out before a reply is read, so the second can reach the host while the first
  // is still being handled.
  const int first = host_->send("add_local_media", {{"path", path}});
  const int second = host_->send("add_local_media", {{"path", path}});
  // Picks the reply by its request id, so the order of the answers does not matter. A time-out or
  // an error gives null.
  auto reply = [&](int id) {
    auto r = host_->wait_for([&](const json& l) { return l.contains("id") && l["id"] == id; }, std::chrono::seconds(10));
    return r ? (*r)["ok"]["id"] : json();
  };
  const json a = reply(first), b = reply(second);
  // Needed besides the comparison: two missing replies would both be null and so equal.
  EXPECT_TRUE(a.is_string());
  EXPECT_EQ(a, b);
  // Two from the relative paths plus one for both overlapping calls.
  EXPECT_EQ(saved_media().size(), 3u);
  EXPECT_EQ(saved_scene(0).size(), 3u);
}

TEST_F(AddLocal, WithoutTheActiveSceneTheItemIsInThePoolOnly) {
  State st = seed_state({seed_scene("a", {"m1"})}, {seed_item("m1"), seed_item("m2")});
  // An id that matches no scene. Adding must still succeed, and it must not fall back to the first
  // scene.
  st.active_scene_id = "gone";
  seed_and_start(st);
  const std::string id = add((home_->path() / "x.mp4").string())["id"];
  EXPECT_EQ(saved_media().back()["id"], id);
  EXPECT_EQ(saved_scene(0), json({"m1"}));
  const FileStamp before = stamp();
  // m2 is already in the pool but in no scene, so this takes the reuse path with the same missing
  // scene.
  EXPECT_EQ(add("/media/m2.mp4")["id"], "m2");
  EXPECT_EQ(saved_scene(0), json({"m1"}));
  EXPECT_NE(stamp(), before) << "the reuse path still writes";
}

TEST_F(AddLocal, FailedSaveKeepsTheItemInMemoryAndStartsNothing) {
  seed_and_start(seed_state({seed_scene("a")}));
  ok("job_count");  // start-up has read the state file
  // A directory in place of the state file makes each later save fail, which does not depend on
  // file permissions and so works for root as well.
  ASSERT_TRUE(fs::remove(state_path()));
  fs::create_directories(state_path());
  const std::string path = (home_->path() / "clip.mp4").string();
  EXPECT_EQ(err("add_local_media", {{"path", path}}), "writing " + state_path().string());
  // The job would only start after a successful save, so the failed one leaves none running.
  EXPECT_EQ(ok("job_count"), 0);
  const json full = ok("get_full_state");
  // The failed save is not rolled back: item and scene entry stay in memory, and the next add
  // therefore finds the source and does not make a second item.
  ASSERT_EQ(full["media"].size(), 1u);
  EXPECT_EQ(full["media"][0]["source"], path);
  EXPECT_EQ(full["scenes"][0]["media_ids"], json({full["media"][0]["id"]}));
  // Adding it again finds it, and fails the same way.
  EXPECT_EQ(err("add_local_media", {{"path", path}}), "writing " + state_path().string());
  EXPECT_EQ(ok("get_full_state")["media"].size(), 1u);
  EXPECT_FALSE(any_update());
}

TEST_F(AddLocal, AFileThatCannotPlayIsToldWhenAdded) {
  seed_and_start(seed_state({seed_scene("a")}, {}));
  const fs::path text = home_->path() / "notes.mp4";
  touch(text, "a text file, not a film\n");
  const fs::path empty = home_->path() / "empty.mov";
  touch(empty, "");
  // Three ways to fail with different reasons: the file cannot be opened, FFmpeg finds no media in
  // it, or it has no bytes at all. The last has a message of its own.
  const std::pair<fs::path, std::string> bad[] = {{home_->path() / "gone.mp4", "No such file or directory"},
                                                  {text, "Invalid data found when processing input"},
                                                  {empty, "the file is empty"}};
  for (const auto& [path, why] : bad) {
    SCOPED_TRACE(path);
    // The item is added all the same: the file may yet be put right.
    EXPECT_EQ(add(path.string())["source"], path.string());
    // The notice arrives as an event after the reply, as the add itself succeeds in each case.
    auto notice = host_->wait_event("vorn-notify", std::chrono::seconds(2));
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice, json({{"source", "Media"},
                             {"severity", "error"},
                             {"message", "Cannot play " + path.string() + ": " + why}}));
    // Otherwise the next round could be answered by this notice, and the check for the good file
    // at the end would find an old one.
    host_->forget_events("vorn-notify");
  }
  // The counter-example: one second of real H.264 video, 64x48 at 30 frames per second, so that
  // the silence below is not just due to a notice that never comes.
  const std::string good = lavfi_media(
      "fine.mp4", {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=30:d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  add(good);
  EXPECT_FALSE(host_->wait_event("vorn-notify", std::chrono::milliseconds(300)));
}

}  // namespace vorn::testing
