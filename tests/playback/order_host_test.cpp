// Commands through the program's entry, sent back to back without waiting: the outputs see
// them in the order they arrived whatever the library is doing, a command that needs no
// library answers while library changes queue up, and changes that meet a write in
// progress all reach the file.
#include <fmt/format.h>

#include "playback/host_fixture.h"

namespace {

using namespace playback_host;

struct OrderHost : HostFixture {
  // `count` items: "v", a video clip whose file exists, then "m0", "m1", ... with none.
  void start_library(int count) {
    std::vector<MediaItem> media;
    media.push_back(item("v", MediaKind::local_video, 60.0, touch("v.mp4")));
    for (int i = 1; i < count; ++i)
      media.push_back(item(fmt::format("m{}", i - 1), MediaKind::local_video, 10.0, "/media/none.mp4"));
    start(media);
  }
  json reply_to(int id) {
    auto r = host->wait_for([id](const json& j) { return j.contains("id") && j["id"] == id; }, 60s);
    return r ? *r : json{{"err", fmt::format("no reply to {}", id)}};
  }
  static std::vector<std::string> messages(const std::vector<json>& lines, const std::string& queue) {
    std::vector<std::string> out;
    for (const auto& l : on(lines, queue)) out.push_back(l["msg"].get<std::string>());
    return out;
  }
};

TEST_F(OrderHost, FireThenStopReachEveryOutputInArrivalOrderWhateverHoldsTheLibrary) {
  start_library(2000);
  constexpr int kRounds = 200;
  for (int r = 0; r < kRounds; ++r) {
    // Every second round a library change (and its write) is under way as the fire
    // arrives: alternately one that needs no output and a volume change.
    int change = -1;
    const std::string other = fmt::format("m{}", r);
    if (r % 4 == 1) change = host->send("rename_media", {{"id", other}, {"name", fmt::format("Renamed {}", r)}});
    if (r % 4 == 3) change = host->send("set_clip_volume", {{"id", other}, {"vol", 0.5}});
    const int fire = host->send("play_to_ndi", {{"id", "v"}, {"force", true}});
    const int stop = host->send("stop_video");
    ASSERT_TRUE(ok(reply_to(fire))) << r;
    ASSERT_TRUE(ok(reply_to(stop))) << r;
    if (change >= 0) {
      ASSERT_TRUE(ok(reply_to(change))) << r;
    }
  }
  const auto lines = queue_lines();
  std::vector<std::string> expected;
  for (int r = 0; r < kRounds; ++r) {
    expected.push_back("Play");
    expected.push_back("Stop");
  }
  // Ending on Stop: both outputs are stopped.
  EXPECT_EQ(messages(lines, "ndi"), expected);
  EXPECT_EQ(messages(lines, "kvq_video"), expected);
  EXPECT_EQ(stored_item("m1")["name"], "Renamed 1");
  EXPECT_EQ(stored_item("m3")["volume_scale"], 0.5);
}

TEST_F(OrderHost, PauseStopAllAndVolumeKeepTheirPlaceBehindAFire) {
  start_library(2000);
  // The fire waits for the library behind a rename; the commands after it must not pass.
  const int rename = host->send("rename_media", {{"id", "m5"}, {"name", "Busy"}});
  const int fire = host->send("play_to_ndi", {{"id", "v"}, {"force", true}});
  const int volume = host->send("set_clip_volume", {{"id", "v"}, {"vol", 0.25}});
  const int pause = host->send("pause_ndi");
  const int audio = host->send("stop_audio");
  for (int id : {rename, fire, volume, pause, audio}) ASSERT_TRUE(ok(reply_to(id))) << id;
  const auto lines = queue_lines();
  EXPECT_EQ(messages(lines, "ndi"), (std::vector<std::string>{"Play", "Pause"}));
  EXPECT_EQ(messages(lines, "kvq_video"), (std::vector<std::string>{"Play", "Pause"}));
  EXPECT_EQ(messages(lines, "kvq_audio"), (std::vector<std::string>{"Stop"}));
  // The fire wrote the stored level first; the newer one sent after it stays.
  EXPECT_EQ(state()["clip_volumes"]["v"], 0.25);
}

TEST_F(OrderHost, AFireKeepsALiveVolumeNewerThanTheStoredOne) {
  start_library(2000);
  // The volume reaches the live map at once but waits behind the rename for the library:
  // the fire after it finds the old stored level and must not put it back.
  const int rename = host->send("rename_media", {{"id", "m5"}, {"name", "Busy"}});
  const int volume = host->send("set_clip_volume", {{"id", "v"}, {"vol", 0.3}});
  const int fire = host->send("play_to_ndi", {{"id", "v"}, {"force", true}});
  for (int id : {rename, volume, fire}) ASSERT_TRUE(ok(reply_to(id))) << id;
  EXPECT_EQ(state()["clip_volumes"]["v"], 0.3);
  EXPECT_EQ(stored_item("v")["volume_scale"], 0.3);
}

TEST_F(OrderHost, ALockFreeCommandAnswersWhileFiftyRenamesQueueOnALargeLibrary) {
  start_library(20000);
  std::vector<int> renames;
  for (int i = 0; i < 50; ++i)
    renames.push_back(host->send(
        "rename_scene", {{"id", "5e000000-0000-4000-8000-000000000001"}, {"name", fmt::format("Scene {}", i)}}));
  const int query = host->send("get_playback_state");
  // Even the first rename is answered only once its 20,000-item file is written; the
  // query needs neither the library nor the disk and answers before it.
  auto first = host->wait_for(
      [&](const json& j) { return j.contains("id") && (j["id"] == query || j["id"] == renames.front()); }, 60s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["id"], query);
  for (int id : renames) ASSERT_TRUE(ok(reply_to(id))) << id;
  std::ifstream f(state_file());
  EXPECT_EQ(json::parse(f)["scenes"][0]["name"], "Scene 49");
}

TEST_F(OrderHost, ChangesThatMeetAWriteAllReachTheFileAndFailuresReachEveryone) {
  start_library(2000);
  std::vector<int> ids;
  for (int i = 0; i < 40; ++i)
    ids.push_back(host->send("set_in_marker", {{"id", fmt::format("m{}", i)}, {"secs", 1.0 + i}}));
  for (int id : ids) ASSERT_TRUE(ok(reply_to(id))) << id;
  // Every answered change is in the file, whichever write carried it.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(stored_item(fmt::format("m{}", i))["in_marker_secs"], 1.0 + i) << i;

  // A folder where the file should be: every change waiting for the write hears why.
  fs::remove(state_file());
  fs::create_directory(state_file());
  ids.clear();
  for (int i = 0; i < 20; ++i) ids.push_back(host->send("clear_markers", {{"id", fmt::format("m{}", i)}}));
  for (int id : ids) {
    const auto r = reply_to(id);
    ASSERT_TRUE(r.contains("err")) << r.dump();
    EXPECT_TRUE(r["err"].get<std::string>().starts_with("writing " + state_file().string())) << r.dump();
  }
  // The failed changes stay in memory and go with the next write that succeeds.
  fs::remove(state_file());
  ASSERT_TRUE(ok(call("rename_media", {{"id", "m0"}, {"name", "Later"}})));
  EXPECT_EQ(stored_item("m0")["name"], "Later");
  EXPECT_EQ(stored_item("m19")["in_marker_secs"], nullptr);
}

}  // namespace
