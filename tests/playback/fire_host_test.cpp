// Firing a clip through the program's entry: what reaches the three recorded queues, the
// repeat guard on the virtual clock, the volume and loop maps, and the titler posts.
#include <unistd.h>

#include "playback/host_fixture.h"
#include "remote/webhook_support.h"
#include "support/lavfi_media.h"

namespace {

using namespace playback_host;

// fire returns the whole reply, so a test can look at either "ok" or "err".
struct FireHost : HostFixture {
  json fire(const json& args) { return call("play_to_ndi", args); }
  // Counts in lines the caller has already read, because queue_lines hands each line out once. One
  // batch can so be counted for many ids.
  int ndi_plays(const std::vector<json>& lines, const std::string& id) {
    int n = 0;
    for (const auto& l : on(lines, "ndi"))
      if (l["msg"] == "Play" && l["req"]["id"] == id) ++n;
    return n;
  }
};

TEST_F(FireHost, VideoClipWithItsProxyGoesToNdiAndKvqVideoOnly) {
  auto v = item("v", MediaKind::local_video, 10.0, touch("v.mp4"));
  v.proxy_path = touch("v_proxy.mp4");
  v.in_marker_secs = 1.5;
  v.out_marker_secs = 8.0;
  v.fps_num = 30000;
  v.fps_den = 1001;
  v.loop_mode = true;
  start({v});
  EXPECT_EQ(fire({{"id", "v"}}), json({{"id", 2}, {"ok", nullptr}}));
  auto lines = queue_lines();
  // No startSecs was given, so start_secs takes the in marker, 1.5. The path is the proxy because
  // that file exists. Both outputs get the same request.
  const json req = {{"end_secs", 8.0},   {"path", *v.proxy_path},  {"id", "v"},         {"start_secs", 1.5},
                    {"in_secs", 1.5},    {"frame_rate", {30000, 1001}}, {"audio_only", false}, {"loop_enabled", true}};
  ASSERT_EQ(names(lines), (std::vector<std::string>{"kvq_video Play", "ndi Play"}));
  EXPECT_EQ(lines[0]["req"], req);
  EXPECT_EQ(lines[1]["req"], req);

  // The guard on the virtual clock: 100 ms later nothing, 350 ms after the first both again.
  advance(100);
  // A dropped repeat is answered with the same null as a real fire, so only the queues show the
  // difference.
  EXPECT_EQ(fire({{"id", "v"}})["ok"], nullptr);
  EXPECT_TRUE(queue_lines().empty());
  // 100 + 250 = 350 ms after the first fire. Had the dropped one renewed the entry, the gap would
  // be 250 ms and this fire would be dropped too.
  advance(250);
  ASSERT_TRUE(ok(fire({{"id", "v"}})));
  EXPECT_EQ(names(queue_lines()), (std::vector<std::string>{"kvq_video Play", "ndi Play"}));
}

// Three kinds, five durations, four force values and two gaps make 120 clips. Each has its own id
// and so its own guard entry, which lets them all run in one host.
TEST_F(FireHost, TheGuardTableOverKindDurationForceAndGap) {
  const std::pair<MediaKind, const char*> kinds[] = {
      {MediaKind::local_audio, "audio"}, {MediaKind::local_video, "video"}, {MediaKind::you_tube, "yt"}};
  const std::optional<double> durations[] = {4.9, 5.0, 19.9, 20.0, std::nullopt};
  const json forces[] = {json(), json(false), json(nullptr), json(true)};  // json() = absent
  const int gaps[] = {299, 300};
  struct Case {
    std::string id;
    json args;
    int gap;
    int expected;
  };
  std::vector<MediaItem> media;
  std::vector<Case> cases;
  for (auto [kind, kname] : kinds)
    for (auto d : durations)
      for (std::size_t f = 0; f < 4; ++f)
        for (int gap : gaps) {
          // std::to_string writes a double with six decimals, giving ids such as
          // "video-20.000000-0-300". The last part of this test spells that id out, so the format
          // must not change on its own.
          const std::string id =
              fmt::format("{}-{}-{}-{}", kname, d ? std::to_string(*d) : "none", f, gap);
          media.push_back(item(id, kind, d, "/media/" + id + ".mp4"));
          json args = {{"id", id}};
          // Index 0 stands for a fire without the key, so its value is not put into the arguments.
          if (f > 0) args["force"] = forces[f];
          // Audio is guarded from 20 seconds on, the other two kinds from 5. A video of 5.0 fired
          // twice 299 ms apart plays once; an audio clip of 19.9 plays twice.
          const double threshold = kind == MediaKind::local_audio ? 20.0 : 5.0;
          // Only index 3, a true force, lifts the guard; false and null count as absent. A clip
          // without a duration is not guarded.
          const bool guarded = f != 3 && d && *d >= threshold;
          // The limit is exclusive: at a gap of exactly 300 ms both fires play.
          cases.push_back({id, args, gap, guarded && gap < 300 ? 1 : 2});
        }
  start(media);
  for (const auto& c : cases) {
    ASSERT_TRUE(ok(fire(c.args))) << c.id;
    advance(c.gap);
    ASSERT_TRUE(ok(fire(c.args))) << c.id;
    advance(1000);
  }
  auto lines = queue_lines(300ms);
  for (const auto& c : cases) EXPECT_EQ(ndi_plays(lines, c.id), c.expected) << c.id;

  // A forced fire leaves the entry alone: the next normal fire is judged against the last
  // unforced one (350 ms before it), not the forced one (100 ms).
  const std::string id = "video-20.000000-0-300";
  ASSERT_TRUE(ok(fire({{"id", id}})));
  advance(250);
  ASSERT_TRUE(ok(fire({{"id", id}, {"force", true}})));
  advance(100);
  ASSERT_TRUE(ok(fire({{"id", id}})));
  EXPECT_EQ(ndi_plays(queue_lines(), id), 3);
}

TEST_F(FireHost, ABurstOfEightFiresOfALongClipPlaysOnce) {
  start({item("long", MediaKind::local_video, 60.0, "/media/long.mp4")});
  std::vector<int> ids;
  // send does not wait for the reply, so all eight requests go out before the first answer is
  // looked at. The virtual clock stands still meanwhile, which puts every repeat at a gap of 0 ms.
  for (int i = 0; i < 8; ++i) ids.push_back(host->send("play_to_ndi", {{"id", "long"}}));
  for (int id : ids) {
    // Replies are matched by id, so they may come in another order than the requests. The check is
    // for the key "ok", since its value is null for a played fire and a dropped one alike.
    auto r = host->wait_for([id](const json& j) { return j.contains("id") && j["id"] == id; }, 10s);
    ASSERT_TRUE(r && r->contains("ok"));
  }
  EXPECT_EQ(names(queue_lines()), (std::vector<std::string>{"kvq_video Play", "ndi Play"}));
}

TEST_F(FireHost, AudioClipIsMixedAndTheStartPositionFollowsStartSecs) {
  auto a = item("a", MediaKind::local_audio, 10.0, touch("a.wav"));
  // The in marker lies past the 10 second duration and is still passed on as it is. At 10 seconds
  // an audio clip is below the guard's limit, so the three fires need no clock steps between them.
  a.in_marker_secs = 12.0;
  // A zero numerator makes the pair unusable, and the NDI request then carries a null frame rate.
  a.fps_num = 0;
  a.fps_den = 25;
  start({a});
  // Zero is a given position, not a missing one, so it wins over the in marker.
  ASSERT_TRUE(ok(fire({{"id", "a"}, {"startSecs", 0}})));
  auto lines = queue_lines();
  ASSERT_EQ(names(lines), (std::vector<std::string>{"kvq_audio Mix", "ndi Play"}));
  EXPECT_EQ(on(lines, "ndi")[0]["req"]["audio_only"], true);
  EXPECT_EQ(on(lines, "ndi")[0]["req"]["frame_rate"], nullptr);
  // A mix request has neither a frame rate nor an audio_only flag, and the out point that was not
  // set goes out as null.
  EXPECT_EQ(on(lines, "kvq_audio")[0]["req"], json({{"end_secs", nullptr},
                                    {"path", *a.local_path},
                                    {"id", "a"},
                                    {"start_secs", 0.0},
                                    {"in_secs", 12.0},
                                    {"loop_enabled", false}}));
  // Leaving startSecs out and sending null mean the same: playback starts at the in marker.
  for (bool null_start : {false, true}) {
    json args = {{"id", "a"}};
    if (null_start) args["startSecs"] = nullptr;
    ASSERT_TRUE(ok(fire(args)));
    lines = queue_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(on(lines, "kvq_audio")[0]["req"]["start_secs"], 12.0);
  }
}

TEST_F(FireHost, FileChoiceAndRefusals) {
  auto gone = item("gone", MediaKind::local_video, 10.0, "/media/gone.mp4");
  gone.proxy_path = (home.path() / "deleted_proxy.mp4").string();
  auto dangling = item("dangling", MediaKind::local_video, 10.0, "/media/dangling.mp4");
  dangling.proxy_path = (home.path() / "link_proxy.mp4").string();
  // The link itself exists but its target does not. Such a proxy counts as missing, so the local
  // path is used.
  fs::create_symlink(home.path() / "nowhere.mp4", *dangling.proxy_path);
  auto none = item("none", MediaKind::local_video, 10.0);
  none.proxy_path = (home.path() / "missing_proxy.mp4").string();
  // The length of 10 is needed to keep the zero byte and the "b" behind it; without it the string
  // would end at "/media/a". A local path with a zero byte inside is treated as no file.
  auto nul = item("nul", MediaKind::local_video, 10.0, std::string("/media/a\0b", 10));
  start({gone, dangling, none, nul});

  for (const auto& [id, path] : {std::pair{"gone", "/media/gone.mp4"}, {"dangling", "/media/dangling.mp4"}}) {
    ASSERT_TRUE(ok(fire({{"id", id}})));
    auto lines = queue_lines();
    ASSERT_EQ(lines.size(), 2u) << id;
    EXPECT_EQ(lines[0]["req"]["path"], path);
  }
  for (const char* id : {"none", "nul"}) {
    EXPECT_EQ(fire({{"id", id}})["err"], "no local file for this media item") << id;
    advance(100);
    EXPECT_EQ(fire({{"id", id}})["ok"], nullptr) << id;  // the guard entry was set first
  }
  // The state includes the guard's keys, so comparing all of it shows that an unknown id sets no
  // guard entry either.
  const auto before = state();
  EXPECT_EQ(fire({{"id", "unknown"}})["err"], "media not found");
  EXPECT_TRUE(queue_lines().empty());
  EXPECT_EQ(state(), before);
}

TEST_F(FireHost, VolumeIsRecordedAndTheChosenOutputsLoseTheirLoopOverrides) {
  auto v = item("v", MediaKind::local_video, 3.0, "/media/v.mp4");
  v.volume_scale = 0.4;
  start({v});
  // The preset 0.9 differs from the clip's own 0.4, so the check below can tell a fresh write from
  // a leftover. For the same reason all three queues start with an override for this clip.
  ASSERT_TRUE(ok(call("test_set", {{"cell", "clip_volumes"}, {"key", "v"}, {"value", 0.9}})));
  for (const char* q : {"ndi", "kvq_video", "kvq_audio"})
    ASSERT_TRUE(ok(call("test_set", {{"cell", "loop_overrides"}, {"queue", q}, {"key", "v"}, {"value", true}})));
  ASSERT_TRUE(ok(fire({{"id", "v"}})));
  const auto s = state();
  EXPECT_EQ(s["clip_volumes"]["v"], 0.4);
  // A video clip goes to ndi and kvq_video, and just those two lose the override. The kvq_audio
  // one stays because that output was not used.
  EXPECT_EQ(s["loop_overrides"], json({{"ndi", json::object()}, {"kvq_video", json::object()}, {"kvq_audio", {{"v", true}}}}));
}

TEST_F(FireHost, AClosedNdiQueueStillLetsTheKvqSendAndTheTitlerPostHappen) {
  vorn::remote::test::CaptureServer capture;
  ASSERT_TRUE(capture.ok());
  // At 60 seconds the clip is long enough for a titler post, which the last check waits for.
  start({item("long", MediaKind::local_video, 60.0, "/media/long.mp4")});
  ASSERT_TRUE(ok(call("test_set", {{"cell", "titler_url"}, {"value", capture.url("/metadata")}})));
  // The queue is closed before the fire, so the NDI send finds no receiver. The command still
  // answers null and goes on to the other output and the post.
  ASSERT_TRUE(ok(call("test_queue", {{"queue", "ndi"}, {"do", "close"}})));
  EXPECT_EQ(fire({{"id", "long"}})["ok"], nullptr);
  EXPECT_EQ(names(queue_lines()), (std::vector<std::string>{"kvq_video Play"}));
  EXPECT_TRUE(capture.next(3s).has_value());
}

TEST_F(FireHost, LongClipsPostTheirTitleWithTheRunningSenderIdentity) {
  vorn::remote::test::CaptureServer capture;
  ASSERT_TRUE(capture.ok());
  auto a = item("A", MediaKind::local_video, 60.0, "/media/a.mp4");
  // Without a startSecs the clip starts at its in marker, and this 7.0 comes back as position_sec
  // in the post.
  a.in_marker_secs = 7.0;
  // t30 and t305 sit on either side of the limit: exactly 30 seconds posts nothing, 30.5 does.
  start({a, item("B", MediaKind::local_audio, 40.0, "/media/b.wav"), item("t30", MediaKind::local_video, 30.0, "/m"),
         item("t305", MediaKind::local_video, 30.5, "/m")});
  const std::string sender = state()["settings"]["announce_name"].get<std::string>() + "/vorn-cart";

  // No receiver known: nothing changes.
  ASSERT_TRUE(ok(fire({{"id", "A"}})));
  EXPECT_EQ(state()["titler_generation"], 0);
  EXPECT_EQ(state()["titler_clip"], nullptr);
  // Takes the clip out of its 300 ms guard window. Without this step the later fire of A would be
  // dropped as a repeat and no post would come.
  advance(1000);

  ASSERT_TRUE(ok(call("test_set", {{"cell", "titler_url"}, {"value", capture.url("/metadata")}})));
  ASSERT_TRUE(ok(fire({{"id", "t30"}})));
  EXPECT_EQ(state()["titler_generation"], 0);
  ASSERT_TRUE(ok(fire({{"id", "t305"}})));
  auto post = capture.next(3s);
  ASSERT_TRUE(post);
  EXPECT_EQ(json::parse((*post)["body"].get<std::string>())["title"], "Clip t305");
  EXPECT_EQ(state()["titler_generation"], 1);

  ASSERT_TRUE(ok(fire({{"id", "A"}})));
  post = capture.next(3s);
  ASSERT_TRUE(post);
  // The body is compared as text, which pins the key order and the form of the numbers: 60.0, not
  // 60.
  EXPECT_EQ((*post)["body"], fmt::format(R"({{"duration_sec":60.0,"position_sec":7.0,"sender_id":"{}","title":"Clip A"}})",
                                         sender));
  EXPECT_EQ(state()["titler_generation"], 2);
  EXPECT_EQ(state()["titler_clip"], "A");

  // B takes the titler over: its post comes at once, and A posts nothing after its next check.
  ASSERT_TRUE(ok(fire({{"id", "B"}})));
  post = capture.next(1s);
  ASSERT_TRUE(post);
  EXPECT_EQ(json::parse((*post)["body"].get<std::string>())["title"], "Clip B");
  EXPECT_EQ(state()["titler_clip"], "B");
  // B may post again during these 2.5 seconds; a single post with A's title fails the test.
  for (const auto& later : capture.collect(2500ms))
    EXPECT_EQ(json::parse(later["body"].get<std::string>())["title"], "Clip B");
}

TEST_F(FireHost, BadArgumentsAreRefusedAndNothingIsSent) {
  start({item("v", MediaKind::local_video, 10.0, "/media/v.mp4")});
  // The missing key has its full message checked. The wrong types below are checked by the start
  // of the message, which names the argument.
  EXPECT_EQ(fire(json::object())["err"],
            "invalid args `id` for command `play_to_ndi`: command play_to_ndi missing required key id");
  for (const auto& [args, key] : {std::pair{json{{"id", 5}}, "id"},
                                  {json{{"id", "v"}, {"startSecs", "5"}}, "startSecs"},
                                  {json{{"id", "v"}, {"force", 1}}, "force"}}) {
    const auto err = fire(args)["err"].get<std::string>();
    EXPECT_EQ(err.rfind(fmt::format("invalid args `{}` for command `play_to_ndi`", key), 0), 0u) << err;
  }
  EXPECT_TRUE(queue_lines().empty());
  // The clip is 10 seconds long and would get a guard entry on a normal fire. The empty list shows
  // that the arguments are read before the guard is touched.
  EXPECT_EQ(state()["guard_keys"], json::array());

  // A number past the double range never reaches the command; the host keeps answering.
  host->send_raw(R"({"id":99,"cmd":"play_to_ndi","args":{"id":"v","startSecs":1e400}})");
  // This refusal carries no id, so it cannot be matched by number and is recognised by having an
  // error and no id.
  auto refused = host->wait_for([](const json& j) { return j.contains("err") && !j.contains("id"); }, 5s);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(queue_lines().empty());
  ASSERT_TRUE(ok(fire({{"id", "v"}, {"startSecs", -5}})));
  EXPECT_EQ(queue_lines()[0]["req"]["start_secs"], -5.0);  // passed on unchanged
}

}  // namespace

TEST_F(FireHost, AFileThatCannotPlayIsToldAndNeverReachesTheOutputs) {
  // The bytes of one short real clip are kept in memory as the source for the good file, the cut
  // one and the later repair.
  const std::string whole = vorn::testing::read_file(vorn::testing::lavfi_media(
      "good.mp4", {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p"}));
  // A copy of its own: the test cuts it later.
  const std::string good = (home.path() / "good.mp4").string();
  // The unnamed stream is closed at the end of the statement, so the file is complete before the
  // host starts.
  std::ofstream(good, std::ios::binary) << whole;
  // Opening alone creates the file, with a length of zero.
  std::ofstream(home.path() / "empty.mp4");
  std::ofstream(home.path() / "text.mp4") << "this is a text file, not a film\n";
  // ffmpeg by default writes the MP4 index at the end of the file, so the first half lacks it and
  // cannot be opened.
  std::ofstream(home.path() / "cut.mp4", std::ios::binary) << whole.substr(0, whole.size() / 2);
  struct Case {
    std::string id, why;
  };
  // why is the tail of the expected message. The empty file has a text of its own, while the other
  // three carry the words of ffmpeg or the system.
  const Case bad[] = {{"empty", "the file is empty"},
                      {"text", "Invalid data found when processing input"},
                      {"cut", "Invalid data found when processing input"},
                      {"missing", "No such file or directory"}};
  // All clips here last 1 second, below the guard's limit for video. The good one can therefore be
  // fired in every round without moving the clock.
  std::vector<MediaItem> media = {item("good", MediaKind::local_video, 1.0, good)};
  for (const auto& c : bad) media.push_back(item(c.id, MediaKind::local_video, 1.0, (home.path() / (c.id + ".mp4")).string()));
  start(media, {"--outputs", "record", "--clock", "virtual"});

  for (const auto& c : bad) {
    SCOPED_TRACE(c.id);
    const std::string message = "Cannot play " + (home.path() / (c.id + ".mp4")).string() + ": " + c.why;
    EXPECT_EQ(fire({{"id", c.id}})["err"], message);
    auto notice = host->wait_event("vorn-notify", 2s);
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice, json({{"source", "Media"}, {"severity", "error"}, {"message", message}}));
    // The mix below brings a notice with the same text. If this one were kept, it would satisfy
    // the second wait and hide a missing notice.
    host->forget_events("vorn-notify");
    // What was on air stays: nothing went to any output.
    EXPECT_TRUE(queue_lines(100ms).empty());
    // The next good clip goes at once.
    ASSERT_TRUE(ok(fire({{"id", "good"}})));
    EXPECT_EQ(names(queue_lines()), (std::vector<std::string>{"kvq_video Play", "ndi Play"}));

    // A mix of the same file by its path is told alike and mixes nothing.
    const std::string path = (home.path() / (c.id + ".mp4")).string();
    // mix_audio gets the path straight from the caller, not from the library, and must still end
    // in the same message.
    EXPECT_EQ(call("mix_audio", {{"path", path}, {"id", c.id}, {"startSecs", 0}})["err"], message);
    notice = host->wait_event("vorn-notify", 2s);
    ASSERT_TRUE(notice);
    EXPECT_EQ((*notice)["message"], message);
    host->forget_events("vorn-notify");
    EXPECT_TRUE(queue_lines(100ms).empty());
  }

  // A clip found playable is looked at again once its file changes: cut in place, then
  // whole again by a rename over it.
  std::ofstream(good, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() / 2);
  // The same path was found playable in each round above, so an answer remembered by path alone
  // would let this fire through.
  EXPECT_EQ(fire({{"id", "good"}})["err"], "Cannot play " + good + ": Invalid data found when processing input");
  ASSERT_TRUE(host->wait_event("vorn-notify", 2s));
  EXPECT_TRUE(queue_lines(100ms).empty());
  const auto mended = (home.path() / "mended.mp4").string();
  std::ofstream(mended, std::ios::binary) << whole;
  // The whole copy is written under another name first and then takes the old one's place in one
  // step. The path now leads to a different file, and the fresh look must find it playable.
  std::filesystem::rename(mended, good);
  ASSERT_TRUE(ok(fire({{"id", "good"}})));
  EXPECT_EQ(names(queue_lines()), (std::vector<std::string>{"kvq_video Play", "ndi Play"}));
}
