// Stop, pause, mix, end point, trim, volume and loop through the program's entry: the
// recorded queue lines in order, the titler clears, the state file, and a volume drag.
#include "playback/host_fixture.h"
#include "remote/webhook_support.h"

namespace {

using namespace playback_host;

// The library is one video "v" and one audio clip "a", in that order. The kind decides which kvq
// queue a command for a clip goes to, and the order makes "v" entry 0 in a memory dump.
struct TransportHost : HostFixture {
  void start_library() {
    start({item("v", MediaKind::local_video, 60.0, "/media/v.mp4"), item("a", MediaKind::local_audio, 40.0, "/media/a.wav")});
  }
  void expect_null(const std::string& cmd, const json& args = json::object()) {
    EXPECT_EQ(call(cmd, args)["ok"], nullptr) << cmd << " " << args.dump();
  }
};

TEST_F(TransportHost, EachCommandQueuesItsLinesInOrder) {
  start_library();
  expect_null("pause_ndi");
  expect_null("stop_video");
  expect_null("stop_audio");
  expect_null("stop_mix_clip", {{"id", "a"}});
  expect_null("mix_audio", {{"path", "/m/bed.wav"}, {"id", "bed"}, {"startSecs", 12}});
  expect_null("set_ndi_end", {{"id", "a"}, {"endSecs", 42.5}});
  expect_null("set_ndi_end", {{"id", "v"}});
  // The id is looked up before anything is queued: the expected lines below hold no SetEnd for
  // this call.
  EXPECT_EQ(call("set_ndi_end", {{"id", "x"}, {"endSecs", 1}})["err"], "media not found");
  // Each queue in its own order.
  auto lines = queue_lines();
  // Pause and stop_video go to NDI and kvq video, while the audio stop and the mix commands go to
  // kvq audio alone. An end point goes to NDI and to the kvq queue of the clip's kind, so "a" and
  // "v" together give two NDI lines and one on each kvq queue.
  EXPECT_EQ(names(lines), (std::vector<std::string>{"kvq_audio Stop", "kvq_audio StopMix", "kvq_audio Mix",
                                                    "kvq_audio SetEnd", "kvq_video Pause", "kvq_video Stop",
                                                    "kvq_video SetEnd", "ndi Pause", "ndi Stop", "ndi SetEnd",
                                                    "ndi SetEnd"}));
  const auto audio = on(lines, "kvq_audio");
  const auto video = on(lines, "kvq_video");
  const auto ndi = on(lines, "ndi");
  ASSERT_EQ(audio.size(), 4u);
  ASSERT_EQ(video.size(), 3u);
  ASSERT_EQ(ndi.size(), 4u);
  EXPECT_EQ(audio[1]["id"], "a");
  // The one startSecs value fills both start_secs and in_secs, with the whole number 12 turned
  // into 12.0. The endSecs that was not sent becomes null.
  EXPECT_EQ(audio[2]["req"], json({{"end_secs", nullptr},
                                   {"path", "/m/bed.wav"},
                                   {"id", "bed"},
                                   {"start_secs", 12.0},
                                   {"in_secs", 12.0},
                                   {"loop_enabled", false}}));
  EXPECT_EQ(ndi[2]["end_secs"], 42.5);
  EXPECT_EQ(audio[3]["end_secs"], 42.5);
  EXPECT_EQ(ndi[3]["end_secs"], nullptr);
  EXPECT_EQ(video[2]["end_secs"], nullptr);
  EXPECT_EQ(state()["clip_volumes"], json::object());
}

TEST_F(TransportHost, PauseAndStopClearTheTitlerAndOnlyTheTitlerClipsStopMixDoes) {
  vorn::remote::test::CaptureServer capture;
  ASSERT_TRUE(capture.ok());
  start_library();
  // No receiver: a clear still empties the titler clip and moves the generation on.
  ASSERT_TRUE(ok(call("test_set", {{"cell", "titler_clip"}, {"value", "a"}})));
  expect_null("stop_video");
  EXPECT_EQ(state()["titler_generation"], 1);
  EXPECT_EQ(state()["titler_clip"], nullptr);

  ASSERT_TRUE(ok(call("test_set", {{"cell", "titler_url"}, {"value", capture.url("/metadata")}})));
  const std::string sender = state()["settings"]["announce_name"].get<std::string>() + "/vorn-cart";
  // The doubled braces are fmt's way to write single ones. Bodies are compared with this text
  // exactly, so key order and the form 0.0 count.
  const std::string clear =
      fmt::format(R"({{"duration_sec":0.0,"position_sec":0.0,"sender_id":"{}","title":""}})", sender);
  expect_null("pause_ndi");
  expect_null("stop_video");
  expect_null("stop_video");
  // One clear before the receiver was set and three after it. The counter moves for each command,
  // even where a waiting clear is replaced and never sent.
  EXPECT_EQ(state()["titler_generation"], 4);
  // Three clears in a row: one on its way, the newest waiting behind it (a clear that was
  // still waiting gives way to the next), so two or three reach the receiver.
  std::vector<json> posts;
  // The first post may take up to 3 s to arrive; after that, 300 ms without a new one ends the
  // collection.
  for (auto p = capture.next(3s); p; p = capture.next(300ms)) posts.push_back(*p);
  EXPECT_GE(posts.size(), 2u);
  EXPECT_LE(posts.size(), 3u);
  for (const auto& p : posts) EXPECT_EQ(p["body"], clear);

  expect_null("stop_audio");
  ASSERT_TRUE(ok(call("test_set", {{"cell", "titler_clip"}, {"value", "a"}})));
  // The titler shows "a", so stopping "other" must leave both the generation and the clip alone.
  expect_null("stop_mix_clip", {{"id", "other"}});
  EXPECT_EQ(state()["titler_generation"], 4);
  EXPECT_EQ(state()["titler_clip"], "a");
  expect_null("stop_mix_clip", {{"id", "a"}});
  EXPECT_EQ(state()["titler_generation"], 5);
  EXPECT_EQ(state()["titler_clip"], nullptr);
  auto post = capture.next(3s);
  ASSERT_TRUE(post);
  EXPECT_EQ((*post)["body"], clear);
  EXPECT_TRUE(capture.collect(300ms).empty());
}

TEST_F(TransportHost, TrimsVolumeAndLoopReachTheFileAndTheMaps) {
  start_library();
  expect_null("set_in_marker", {{"id", "v"}, {"secs", 90}});  // past the end, after the out point
  expect_null("set_out_marker", {{"id", "v"}, {"secs", -1}});
  EXPECT_EQ(stored_item("v")["in_marker_secs"], 90.0);
  EXPECT_EQ(stored_item("v")["out_marker_secs"], -1.0);
  // A save puts a new file in the place of the old one, so a changed inode proves a write even
  // when the content is the same. Clearing markers that were never set still saves.
  auto inode = state_inode();
  expect_null("clear_markers", {{"id", "a"}});
  EXPECT_NE(state_inode(), inode);

  // Values outside 0 to 1 are clamped before they go anywhere: 1.5 is held and stored as 1.0, and
  // -0.2 as 0.0.
  for (auto [in, out] : {std::pair{1.5, 1.0}, {-0.2, 0.0}, {0.35, 0.35}}) {
    expect_null("set_clip_volume", {{"id", "a"}, {"vol", in}});
    EXPECT_EQ(state()["clip_volumes"]["a"], out);
    EXPECT_EQ(stored_item("a")["volume_scale"], out);
  }
  inode = state_inode();
  EXPECT_EQ(call("set_clip_volume", {{"id", "ghost"}, {"vol", 0.5}})["err"], "media not found");
  // The live map takes the volume before the library is searched, so an unknown id leaves its
  // entry there although the call fails and nothing is saved.
  EXPECT_EQ(state()["clip_volumes"]["ghost"], 0.5);
  EXPECT_EQ(state_inode(), inode);

  expect_null("set_loop_mode", {{"id", "a"}, {"enabled", true}});
  auto s = state();
  // An audio clip's override goes to NDI and kvq audio; the video map stays empty.
  EXPECT_EQ(s["loop_overrides"], json({{"ndi", {{"a", true}}}, {"kvq_video", json::object()}, {"kvq_audio", {{"a", true}}}}));
  EXPECT_EQ(stored_item("a")["loop_mode"], true);
  EXPECT_TRUE(queue_lines().empty());
  ASSERT_TRUE(ok(call("play_to_ndi", {{"id", "a"}})));
  // Playing the clip removes its overrides from both maps.
  EXPECT_EQ(state()["loop_overrides"],
            json({{"ndi", json::object()}, {"kvq_video", json::object()}, {"kvq_audio", json::object()}}));
}

TEST_F(TransportHost, AFailedSaveKeepsTheChangeInMemoryUntilASaveSucceeds) {
  start_library();
  fs::remove(state_file());
  // A folder in the file's place makes the write fail, while the data folder itself is still good.
  fs::create_directory(state_file());
  EXPECT_EQ(call("set_loop_mode", {{"id", "v"}, {"enabled", true}})["err"], "writing " + state_file().string());
  EXPECT_EQ(state()["loop_overrides"]["kvq_video"]["v"], true);
  fs::remove(state_file());
  fs::rename(data_dir(), home.path() / "moved");
  // Now a plain file stands where the data folder belongs, so the save fails one step earlier, at
  // creating the folder, and the error names that path.
  std::ofstream(data_dir()) << "x";
  EXPECT_EQ(call("set_out_marker", {{"id", "v"}, {"secs", 5}})["err"], "creating " + data_dir().string());
  auto mem = call("dump_state")["ok"]["library"]["media"][0];
  EXPECT_EQ(mem["loop_mode"], true);
  EXPECT_EQ(mem["out_marker_secs"], 5.0);

  fs::remove(data_dir());
  // A save writes the whole library, so a command on "a" also brings the two unsaved changes of
  // "v" to disk.
  expect_null("clear_markers", {{"id", "a"}});
  EXPECT_EQ(stored_item("v")["loop_mode"], true);
  EXPECT_EQ(stored_item("v")["out_marker_secs"], 5.0);
}

// A drag's burst of calls, written without waiting: the last value is heard, held in
// memory and stored, every time.
TEST_F(TransportHost, AVolumeBurstEndsAtItsLastValue) {
  start_library();
  for (int run = 0; run < 20; ++run) {
    std::vector<int> ids;
    const double base = run * 0.01;
    // Run r sends r * 0.01 + 0.0001 up to r * 0.01 + 0.005, so no value returns in a later run and
    // a leftover from an earlier one would show.
    for (int i = 1; i <= 50; ++i) ids.push_back(host->send("set_clip_volume", {{"id", "v"}, {"vol", base + i * 0.0001}}));
    // Each reply is awaited before the checks, since calls still in progress could change the
    // values while they are read.
    for (int id : ids) {
      auto r = host->wait_for([id](const json& j) { return j.contains("id") && j["id"] == id; }, 10s);
      ASSERT_TRUE(r && r->contains("ok")) << run;
    }
    // Worked out just like the call with i = 50, which gives the same double and allows an exact
    // comparison.
    const double last = base + 50 * 0.0001;
    EXPECT_EQ(state()["clip_volumes"]["v"], last) << run;
    EXPECT_EQ(call("dump_state")["ok"]["library"]["media"][0]["volume_scale"], last) << run;
    EXPECT_EQ(stored_item("v")["volume_scale"], last) << run;
  }
}

TEST_F(TransportHost, BadArgumentsQueueAndSaveNothing) {
  start_library();
  const auto inode = state_inode();
  // The last entry is the argument the error must name. With no arguments at all, mix_audio
  // complains about path first.
  const std::tuple<const char*, json, const char*> cases[] = {
      {"mix_audio", json::object(), "path"},
      {"mix_audio", {{"path", "p"}, {"id", "i"}}, "startSecs"},
      {"mix_audio", {{"path", "p"}, {"id", "i"}, {"startSecs", nullptr}}, "startSecs"},
      {"set_clip_volume", {{"id", "v"}, {"vol", "0.5"}}, "vol"},
      {"set_loop_mode", {{"id", "v"}, {"enabled", nullptr}}, "enabled"},
      {"set_ndi_end", {{"id", "v"}, {"endSecs", "x"}}, "endSecs"},
      {"stop_mix_clip", json::object(), "id"},
  };
  for (const auto& [cmd, args, key] : cases) {
    const auto err = call(cmd, args)["err"].get<std::string>();
    EXPECT_EQ(err.rfind(fmt::format("invalid args `{}` for command `{}`", key, cmd), 0), 0u) << err;
  }
  // 1e400 is too large for a double, so the line fails as JSON before its id is known. That is why
  // the reply to wait for is an error without an id.
  host->send_raw(R"({"id":99,"cmd":"set_in_marker","args":{"id":"v","secs":1e400}})");
  ASSERT_TRUE(host->wait_for([](const json& j) { return j.contains("err") && !j.contains("id"); }, 5s));
  EXPECT_TRUE(queue_lines().empty());
  EXPECT_EQ(state_inode(), inode);
  // The refused volume did not reach the live map either.
  EXPECT_EQ(state()["clip_volumes"], json::object());
}

}  // namespace
