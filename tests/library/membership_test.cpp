// Scene membership through the real dispatcher: the scene's list, and the background
// work that follows an item into and out of its scenes (real ffmpeg for a revived proxy,
// a shim that never finishes for a proxy that must be cancelled).
#include <signal.h>

#include <chrono>
#include <cstdlib>

#include "job_host.h"
#include "library/membership.h"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;

// The fixture's cases write a state file into a private HOME, start the host on it, and send it
// add, remove and reorder commands. Each command is then judged from several sides: the live
// library as the host answers it, the state file on disk, and the number of running jobs. Seeding
// has to come before the start, because the host takes its library from that file. The helper test
// at the end needs no host and calls the membership functions on a State directly.
class Membership : public JobHost {
 protected:
  // libx264 encodes in software, so no graphics hardware is needed, and the 160x120 output keeps a
  // real encode short.
  State seed_with_small_proxies(std::vector<Scene> scenes, std::vector<MediaItem> media) const {
    State st = seed_state(std::move(scenes), std::move(media));
    st.settings->proxy_encoder = "libx264";
    st.settings->output_width = 160;
    st.settings->output_height = 120;
    return st;
  }

  // Answers null for an unknown id.
  json item(const std::string& id) {
    const json dump = ok("dump_state");
    for (const auto& m : dump["library"]["media"])
      if (m["id"] == id) return m;
    return json();
  }
  // The id must exist: indexing the null that item() gives for an unknown one throws.
  json flags(const std::string& id) {
    const json m = item(id);
    return {{"stale", m["stale"]}, {"proxying", m["proxying"]}};
  }
  // An unknown scene gives null, which differs from the empty array of a scene without items, so a
  // missing scene can't pass for an emptied one.
  json scene_list(const std::string& scene_id) {
    const json full = ok("get_full_state");
    for (const auto& s : full["scenes"])
      if (s["id"] == scene_id) return s["media_ids"];
    return json();
  }
};

MediaItem stale_item(const std::string& id) { return seed_item(id).stale(); }

}  // namespace

TEST_F(Membership, ReorderKeepsOnlyListedIdsAndTouchesNoItem) {
  seed_and_start(seed_state({seed_scene("s", {"a", "b", "c"}), seed_scene("t", {"a", "b"}), seed_scene("u", {"a"})},
                            {seed_item("a"), seed_item("b"), seed_item("c")}));
  struct Case {
    const char* scene;
    json wanted;
    json expected;
  };
  // In "s", x is dropped because the scene never held it, and b leaves because the request omits
  // it. In "t" the doubled a stays doubled: the request is filtered by membership, not by count.
  // An empty request empties the scene.
  const Case cases[] = {
      {"s", {"c", "x", "a"}, {"c", "a"}},
      {"t", {"a", "a", "b"}, {"a", "a", "b"}},
      {"u", json::array(), json::array()},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(ok("reorder_media_in_scene", {{"sceneId", c.scene}, {"mediaIds", c.wanted}}).is_null()) << c.scene;
    EXPECT_EQ(scene_list(c.scene), c.expected) << c.scene;
  }
  // Left out of every scene by reordering: neither stale nor cancelled.
  EXPECT_EQ(state_file()["media"][1]["stale"], false);
  EXPECT_EQ(state_file()["scenes"][0]["media_ids"], json({"c", "a"}));

  // Taken after the reorders have saved, so the three refusals below must answer without any write
  // of their own.
  const FileStamp before = stamp();
  EXPECT_EQ(err("reorder_media_in_scene", {{"sceneId", "nope"}, {"mediaIds", {"a"}}}), "scene not found");
  EXPECT_EQ(err("add_media_to_scene", {{"sceneId", "nope"}, {"mediaId", "a"}}), "scene not found");
  EXPECT_EQ(err("remove_media_from_scene", {{"sceneId", "nope"}, {"mediaId", "a"}}), "scene not found");
  EXPECT_EQ(stamp(), before);
  EXPECT_EQ(err("reorder_media_in_scene", {{"sceneId", "s"}, {"mediaIds", "a"}}),
            "invalid args `mediaIds` for command `reorder_media_in_scene`: invalid type: string \"a\", expected a sequence");
}

TEST_F(Membership, AddRevivesAStaleItemAndMakesItsMissingProxy) {
  const fs::path clip = home_->path() / "clip.mp4";
  const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25:duration=1 -pix_fmt yuv420p '" +
                           clip.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // Only fresh should get a job: it is stale, is given a clip and has no proxy path. Each of the
  // others lacks one of these: proxied has a proxy path, link and listed are given no clip, and
  // active isn't stale.
  MediaItem fresh = stale_item("fresh");
  fresh.local_path = clip.string();
  MediaItem proxied = stale_item("proxied");
  proxied.local_path = clip.string();
  proxied.proxy_path = "/nowhere/proxied_proxy.mp4";  // only the record counts
  MediaItem link = stale_item("link");
  link.kind = MediaKind::you_tube;
  MediaItem listed = stale_item("listed");
  MediaItem active = seed_item("active");
  active.local_path = clip.string();
  seed(seed_with_small_proxies({seed_scene("s", {"listed"}), seed_scene("t")}, {fresh, proxied, link, listed, active}));
  start_private();

  EXPECT_TRUE(ok("add_media_to_scene", {{"sceneId", "t"}, {"mediaId", "fresh"}}).is_null());
  EXPECT_EQ(job_count(), 1u);
  // Both flags are on disk by the time the reply arrives, so a host stopped in the middle of the
  // encode finds the proxy still owed at its next start.
  EXPECT_EQ(state_file()["media"][0]["stale"], false);
  EXPECT_EQ(state_file()["media"][0]["proxying"], true);

  struct Case {
    const char* scene;
    const char* id;
    json listing;
  };
  // The rows build on each other: "t" already holds fresh from the add above, and each listing
  // includes what earlier rows added. Moving a row means changing the listings after it.
  const Case only_revived[] = {
      {"t", "proxied", {"fresh", "proxied"}},
      {"t", "link", {"fresh", "proxied", "link"}},
      {"s", "listed", {"listed"}},  // already there: no second copy
      {"s", "active", {"listed", "active"}},
      {"s", "ghost", {"listed", "active", "ghost"}},  // no such item: listed all the same
  };
  for (const auto& c : only_revived) {
    EXPECT_TRUE(ok("add_media_to_scene", {{"sceneId", c.scene}, {"mediaId", c.id}}).is_null()) << c.id;
    EXPECT_EQ(scene_list(c.scene), c.listing) << c.id;
    // ghost has no record, so there are no flags to read.
    if (std::string(c.id) != "ghost") {
      EXPECT_EQ(flags(c.id), json({{"stale", false}, {"proxying", false}})) << c.id;
    }
  }
  EXPECT_EQ(job_count(), 1u);

  // The proxy path and the width are filled in by the job, so they can be read only after its
  // event.
  EXPECT_EQ(host_->wait_event("media-updated", 30s), json("fresh"));
  const json made = item("fresh");
  EXPECT_EQ(made["proxy_path"], (proxy_dir() / "fresh_proxy.mp4").string());
  EXPECT_EQ(made["proxying"], false);
  EXPECT_EQ(made["width"], 160);
  EXPECT_TRUE(fs::exists(proxy_dir() / "fresh_proxy.mp4"));
}

TEST_F(Membership, AddWhoseWriteFailsStartsNoJob) {
  // A stale item with a file and no proxy would normally start a job, so the zero count at the end
  // comes from the failed write alone.
  MediaItem m = stale_item("m");
  m.local_path = (home_->path() / "clip.mp4").string();
  touch(*m.local_path);
  seed_and_start(seed_state({seed_scene("s")}, {m}));
  ok("get_full_state");
  fs::remove(state_path());
  // A directory now stands where the state file was, and a file can't be renamed onto a directory,
  // so the save fails.
  fs::create_directories(state_path());
  EXPECT_EQ(err("add_media_to_scene", {{"sceneId", "s"}, {"mediaId", "m"}}), "writing " + state_path().string());
  // The change stays in memory; the flag waits for a later start to resume the proxy.
  EXPECT_EQ(scene_list("s"), json({"m"}));
  EXPECT_EQ(flags("m"), json({{"stale", false}, {"proxying", true}}));
  EXPECT_EQ(job_count(), 0u);
}

TEST_F(Membership, LeavingTheLastSceneCancelsTheItemsJobs) {
  std::vector<MediaItem> media;
  for (const char* id : {"once", "twice"}) {
    MediaItem m = seed_item(id);
    m.local_path = (home_->path() / (std::string(id) + ".mp4")).string();
    touch(*m.local_path);  // not media: its proxy is the audio form, made by the same ffmpeg
    m.proxying = true;     // resumed at start-up
    media.push_back(m);
  }
  media.push_back(seed_item("loose"));
  // once is listed twice in "s" and nowhere else, twice is in both scenes, and loose is in none.
  seed(seed_state({seed_scene("s", {"once", "twice", "once"}), seed_scene("t", {"twice"})}, media));
  start_private(stuck_ffmpeg());

  // The lock file holds the pid of the running encoder. Polling goes on until a positive number
  // can be read, and the result is 0 if none appears within 10 s.
  auto lock_pid = [&](const std::string& id) -> pid_t {
    pid_t pid = 0;
    eventually([&] { return (pid = std::atoi(read_file(proxy_lock(id)).c_str())) > 0; }, 10s);
    return pid;
  };
  const pid_t once = lock_pid("once"), twice = lock_pid("twice");
  // A pid of 0 must stop the test here: kill(0, 0) addresses the test's own process group and
  // succeeds, so the checks below would say nothing about the encoder.
  ASSERT_GT(once, 0);
  ASSERT_GT(twice, 0);
  ok("start_test_job", {{"media", "loose"}, {"kind", "download"}});
  EXPECT_EQ(job_count(), 3u);

  EXPECT_TRUE(ok("remove_media_from_scene", {{"sceneId", "s"}, {"mediaId", "once"}}).is_null());
  // Signal 0 only asks whether the process exists. A killed child that nobody has waited for still
  // counts as existing, so this also needs the host to reap it.
  EXPECT_TRUE(eventually([&] { return ::kill(once, 0) != 0 && !fs::exists(proxy_lock("once")); }, 1s));
  EXPECT_EQ(flags("once"), json({{"stale", true}, {"proxying", false}}));
  EXPECT_EQ(state_file()["media"][0]["stale"], true);

  // Still listed by t: only s changes.
  EXPECT_TRUE(ok("remove_media_from_scene", {{"sceneId", "s"}, {"mediaId", "twice"}}).is_null());
  // One removal takes out each copy of an id: [once, twice, once] became [twice], and is now
  // empty.
  EXPECT_EQ(scene_list("s"), json::array());
  EXPECT_EQ(flags("twice"), json({{"stale", false}, {"proxying", true}}));

  // Listed by no scene, this one included: still made stale and its jobs cancelled.
  EXPECT_TRUE(ok("remove_media_from_scene", {{"sceneId", "t"}, {"mediaId", "loose"}}).is_null());
  EXPECT_EQ(flags("loose"), json({{"stale", true}, {"proxying", false}}));
  // Of the three jobs, once's proxy and loose's download are gone, leaving twice's proxy with its
  // process and lock untouched.
  EXPECT_TRUE(eventually([&] { return job_count() == 1; }, 1s));
  EXPECT_EQ(::kill(twice, 0), 0);
  EXPECT_TRUE(fs::exists(proxy_lock("twice")));
}

TEST(MembershipHelpers, EnterAndLeave) {
  State st;
  st.scenes = {seed_scene("s", {"a", "b", "a"}), seed_scene("t", {"b"})};
  MediaItem a = seed_item("a");
  a.proxying = true;
  st.media = {a, seed_item("b")};
  // Both copies of a go, leaving [b]. No other scene lists a, so it turns stale and loses its
  // proxy flag, while b is still held by "t" when it leaves next.
  library::leave_scene(st, st.scenes[0], "a");
  library::leave_scene(st, st.scenes[0], "b");
  EXPECT_EQ(st.scenes[0].media_ids, std::vector<std::string>{});
  EXPECT_TRUE(st.media[0].stale);
  EXPECT_FALSE(st.media[0].proxying);
  EXPECT_FALSE(st.media[1].stale);

  st.media[0].local_path = "/m/a.mp4";
  // Reviving a stale item returns the file to make a proxy from and sets the flag. The second call
  // returns nothing and adds no second copy, so a repeated add can't ask for the same proxy twice.
  EXPECT_EQ(library::enter_scene(st, st.scenes[1], "a"), std::optional<std::string>("/m/a.mp4"));
  EXPECT_EQ(library::enter_scene(st, st.scenes[1], "a"), std::nullopt);  // no longer stale
  EXPECT_EQ(st.scenes[1].media_ids, (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(st.media[0].proxying);
}

}  // namespace vorn::testing
