// The NDI output as the program runs it, in vorn-testhost with the stand-in runtime: the
// start-up messages, idle black and silence, video and audio-only clips, pause, stop,
// loops and the bounded restarts of loops that produce nothing.
#include <algorithm>
#include <functional>
#include <set>

#include "ndi_fixture.h"
#include "support/sanitizer_time.h"

using namespace nditest;

TEST(NdiOutput, IdleSendsBlackAndOneSilentAudioFrameAfterEachPictureAtThirtyPerSecond) {
  Running r(/*clocked=*/true);
  std::this_thread::sleep_for(1300ms);
  auto all = r.env.records();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), (json{{"type", "create"},
                               {"name", "Foo"},
                               {"groups", nullptr},
                               {"clock_video", true},
                               {"clock_audio", false},
                               {"ns", all.front()["ns"]}}));
  expect_no_violation(all);
  std::vector<json> sends(all.begin() + 1, all.end());
  ASSERT_GE(sends.size(), 20u);
  for (size_t i = 0; i < sends.size(); ++i) {
    const json& s = sends[i];
    if (i % 2 == 0) {
      ASSERT_EQ(s["type"], "video") << i;
      EXPECT_TRUE(s["black"].get<bool>());
      EXPECT_EQ(s["width"], 320);
      EXPECT_EQ(s["height"], 180);
      EXPECT_EQ(s["fourcc"], "BGRA");
      EXPECT_EQ(s["fps_n"], 30);
      EXPECT_EQ(s["fps_d"], 1);
      EXPECT_EQ(s["stride"], 1280);
    } else {
      ASSERT_EQ(s["type"], "audio") << i;
      EXPECT_EQ(s["rate"], 48000);
      EXPECT_EQ(s["channels"], 2);
      EXPECT_EQ(s["samples"], 1600);
      EXPECT_EQ(s["fourcc"], "FLTp");
      EXPECT_EQ(s["stride"], 6400);
      EXPECT_EQ(s["peaks"], json::array({0.0, 0.0}));
    }
  }
  // One second of the clocked output, measured from the stand-in's own timestamps.
  auto video = of_type(sends, "video");
  const int64_t first = video.front()["ns"];
  size_t in_a_second = 0;
  for (auto& v : video) in_a_second += v["ns"].get<int64_t>() - first < 1'000'000'000;
  EXPECT_NEAR(static_cast<double>(in_a_second), 30.0, 2.0);
}

TEST(NdiOutput, StartFailuresPrintTheirReasonAndLeaveTheRestRunning) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string line;
  };
  const std::string cause = "Failed to initialize the NDI runtime: ";
  const std::string blank = "Invalid configuration: Sender name cannot be empty or contain only whitespace";
  const std::vector<Case> cases = {
      {"Foo", {{"VORN_NDI_STUB_RUNTIME", "absent"}}, "[NDI] SDK not available: " + cause + "NDIlib_initialize failed"},
      {"   ", {}, "[NDI] Failed to create sender '   ': " + blank},
      {"\u3000", {}, "[NDI] Failed to create sender '\u3000': " + blank},
      {std::string("a\0b", 3), {},
       "[NDI] Failed to create sender 'a" + std::string(1, '\0') +
           "b': Invalid CString: nul byte found in provided data at position: 1"},
      {"Foo", {{"VORN_NDI_STUB_FAIL_CREATE", "1"}},
       "[NDI] Failed to create sender 'Foo': " + cause + "Failed to create NDI send instance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    NdiEnv env;
    env.store_settings(c.name);
    Host h(env.opts(true, c.env));
    ASSERT_TRUE(h.start());
    auto line = h.wait_text("[NDI]");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, c.line);
    // The output has gone: sends come back at once, more than its queue could hold.
    const auto t0 = Clock::now();
    for (int i = 0; i < 12; ++i) {
      auto rep = h.call("test_ndi", {{"op", "stop"}});
      ASSERT_TRUE(rep && rep->contains("ok"));
    }
    EXPECT_LT(Clock::now() - t0, 2s);
    // The kvq outputs run on.
    auto status = h.call("get_output_status");
    ASSERT_TRUE(status && status->contains("ok")) << (status ? status->dump() : "");
    auto all = env.records();
    expect_no_violation(all);
    if (c.env.count("VORN_NDI_STUB_FAIL_CREATE")) {
      ASSERT_EQ(all.size(), 2u);
      EXPECT_EQ(all[0]["type"], "create");
      EXPECT_EQ(all[1]["type"], "destroy");
    }
    EXPECT_EQ(of_type(all, "video").size(), 0u);
    EXPECT_EQ(h.finish(), 0);
  }
}

TEST(NdiOutput, DisabledOutputLogsAndDrainsItsQueue) {
  NdiEnv env;
  env.store_settings("Foo", /*ndi_enabled=*/false);
  Host h(env.opts());
  ASSERT_TRUE(h.start());
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(h.call("test_ndi", {{"op", "play"}, {"request", {{"path", "/x"}, {"id", "m"}}}}));
  EXPECT_EQ(h.finish(), 0);
  EXPECT_NE(env.log().find("[NDI] output disabled (ndi_enabled=false)"), std::string::npos) << env.log();
  EXPECT_TRUE(env.records().empty());
  for (auto& l : h.text_lines()) EXPECT_EQ(l.find("[NDI]"), std::string::npos) << l;
}

TEST(NdiOutput, VideoClipPlaysEveryPictureWithPlanarSoundThenBlack) {
  const std::string clip = Media::get().clip43();
  Running r(/*clocked=*/true);
  r.play({{"path", clip}, {"id", "clip-1"}});  // no frame rate: ffprobe finds 30/1
  auto ended = r.h().wait_event("ndi-clip-ended", 8s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, "clip-1");
  std::this_thread::sleep_for(200ms);
  auto levels = r.events("ndi-audio-level");
  ASSERT_GE(levels.size(), 10u);
  EXPECT_GT(levels.front().get<double>(), 0.0);
  EXPECT_EQ(levels.back().get<double>(), 0.0);
  for (size_t i = 0; i + 1 < levels.size(); ++i) EXPECT_GT(levels[i].get<double>(), 0.0);

  auto sends = after_last_create(r.env.records());
  expect_no_violation(sends);
  std::set<std::string> hashes;
  size_t first_clip = sends.size(), last_clip = 0, sound_frames = 0;
  for (size_t i = 0; i < sends.size(); ++i) {
    const json& s = sends[i];
    if (is_clip_picture(s)) {
      hashes.insert(s["fnv64"].get<std::string>());
      EXPECT_EQ(s["fps_n"], 30);
      EXPECT_EQ(s["fps_d"], 1);
      // 4:3 in 16:9: black bars left and right, the picture in the middle.
      EXPECT_EQ(s["left"], json::array({0, 0, 0, 255}));
      EXPECT_EQ(s["corner"], json::array({0, 0, 0, 255}));
      EXPECT_NE(s["centre"], json::array({0, 0, 0, 255}));
      first_clip = std::min(first_clip, i);
      last_clip = i;
    }
  }
  EXPECT_NEAR(static_cast<double>(hashes.size()), 60.0, 1.0);
  for (size_t i = first_clip; i <= last_clip; ++i) {
    if (sends[i]["type"] == "video") {
      EXPECT_FALSE(sends[i]["black"].get<bool>()) << "black inside the clip at " << i;
    }
    if (sends[i]["type"] != "audio") continue;
    ++sound_frames;
    EXPECT_EQ(sends[i]["peaks"][1], 0.0) << "a left-only tone leaves the right plane silent";
  }
  EXPECT_GE(sound_frames, 45u);
  // Black and silence follow.
  size_t next_video = last_clip + 1;
  while (next_video < sends.size() && sends[next_video]["type"] != "video") ++next_video;
  ASSERT_LT(next_video, sends.size());
  EXPECT_TRUE(sends[next_video]["black"].get<bool>());
}

TEST(NdiOutput, ChildrenGetThePartsArgumentsAndTheOutPointCountsPictures) {
  const std::string clip = Media::get().long25();
  Running r(/*clocked=*/false, /*copied=*/true);
  r.play({{"path", clip}, {"id", "long"}, {"start", 12.5}, {"end", 20.0}, {"fps", {25, 1}}});
  ASSERT_TRUE(r.h().wait_event("ndi-clip-ended", 10s));
  const std::vector<std::string> video = {
      "-noaccurate_seek", "-ss", "12.5", "-i", clip, "-t", "7.5", "-vf",
      "fps=25/1:start_time=0:round=up,"
      "scale=w='if(gte(iw*sar*180,ih*320),320,max(2,trunc(round(180*iw*sar/ih)/2)*2))':"
      "h='if(gte(iw*sar*180,ih*320),max(2,trunc(round(320*ih/(iw*sar))/2)*2),180)',"
      "pad=320:180:'trunc((ow-iw)/4)*2':'trunc((oh-ih)/4)*2':black,format=bgra",
      "-f", "rawvideo", "-pix_fmt", "bgra", "-an", "pipe:1"};
  const std::vector<std::string> audio = {"-accurate_seek", "-ss", "12.5", "-i", clip, "-t", "7.5", "-vn",
                                          "-af", "aresample=async=1:first_pts=0", "-f", "f32le", "-ar", "48000",
                                          "-ac", "2", "pipe:1"};
  auto v = r.copy->runs("rawvideo");
  auto a = r.copy->runs("f32le");
  ASSERT_EQ(v.size(), 1u);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(v[0], video);
  EXPECT_EQ(a[0], audio);
  auto sends = after_last_create(r.env.records());
  size_t pictures = 0;
  for (auto& s : sends) pictures += is_clip_picture(s);
  EXPECT_EQ(pictures, 188u);
  for (auto& s : sends) {
    if (is_clip_picture(s)) {
      EXPECT_EQ(s["fps_n"], 25);
    }
  }

  // An out point before the start: "-t" "0" and one picture at most.
  r.play({{"path", clip}, {"id", "back"}, {"start", 5.0}, {"end", 3.0}, {"fps", {25, 1}}});
  ASSERT_TRUE(r.h().wait_event("ndi-clip-ended", 10s));
  v = r.copy->runs("rawvideo");
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1][5], "-t");
  EXPECT_EQ(v[1][6], "0");
  size_t after = 0;
  for (auto& s : after_last_create(r.env.records())) after += is_clip_picture(s);
  EXPECT_LE(after - pictures, 1u);
}

TEST(NdiOutput, StopMidClipKillsTheChildrenAndSendsSixteenSilentFrames) {
  const std::string clip = Media::get().clip43();
  Running r(/*clocked=*/true);
  r.play({{"path", clip}, {"id", "c"}, {"fps", {30, 1}}});
  ASSERT_TRUE(r.env.wait_capture([](const std::vector<json>& all) {
    size_t n = 0;
    for (auto& s : all) n += is_clip_picture(s);
    return n >= 10;
  }));
  EXPECT_FALSE(ffmpeg_children(r.h().pid()).empty());
  r.send("stop");
  // The task's 0.0 follows the stop; no clip end is reported.
  const auto deadline = Clock::now() + 3s;
  bool zero = false;
  while (!zero && Clock::now() < deadline) {
    auto e = r.h().wait_event("ndi-audio-level", 500ms);
    zero = e && e->get<double>() == 0.0;
  }
  ASSERT_TRUE(zero);
  EXPECT_TRUE(ffmpeg_children(r.h().pid()).empty());
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(r.h().wait_event("ndi-clip-ended", 0ms));
  auto sends = after_last_create(r.env.records());
  size_t last_clip = 0;
  for (size_t i = 0; i < sends.size(); ++i) {
    if (is_clip_picture(sends[i])) last_clip = i;
  }
  // After the last clip picture: perhaps the sound that had arrived, then 16 silent frames
  // in a row, then idle black.
  size_t i = last_clip + 1;
  while (i < sends.size() && sends[i]["type"] == "audio" && sends[i]["peaks"][0].get<double>() > 0) ++i;
  size_t silent = 0;
  while (i < sends.size() && sends[i]["type"] == "audio") {
    EXPECT_EQ(sends[i]["peaks"], json::array({0.0, 0.0}));
    ++silent;
    ++i;
  }
  EXPECT_EQ(silent, 16u);
  ASSERT_LT(i, sends.size());
  EXPECT_TRUE(sends[i]["black"].get<bool>());
}

// A file that fails while it plays: cut short under a video or an audio-only clip, or
// deleted under a looping one (its children that have it open play on; the next run cannot
// open it). The clip ends with the operator's notice, once, the source goes to black, and
// the next clip plays.
TEST(NdiOutput, AFileThatFailsWhileItPlaysEndsItsClipWithANotice) {
  struct Case {
    std::string name, source;
    bool loop, audio_only;
    std::function<void(const std::string&)> spoil;
    std::string why;
  };
  auto cut = [](const std::string& p) { fs::resize_file(p, fs::file_size(p) / 8); };
  const Case cases[] = {
      {"cut", Media::get().long25(), false, false, cut, "Invalid data found when processing input"},
      {"sound-cut", Media::get().tone16(), false, true, cut, "Invalid data found when processing input"},
      {"deleted", Media::get().clip43(), true, false, [](const std::string& p) { fs::remove(p); },
       "No such file or directory"},
  };
  Running r(/*clocked=*/true);
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path() / (c.name + ".mp4")).string();
    fs::copy_file(c.source, path);
    const size_t before = r.env.records().size();
    json request = {{"path", path}, {"id", c.name}, {"fps", {30, 1}}, {"loop", c.loop}, {"audio_only", c.audio_only}};
    if (c.loop) request["end"] = 0.5;
    r.play(request);
    ASSERT_TRUE(r.env.wait_capture([&](const std::vector<json>& all) {
      size_t n = 0;
      for (size_t i = before; i < all.size(); ++i)
        n += c.audio_only ? all[i].value("type", "") == "audio" : is_clip_picture(all[i]);
      return n >= 5;
    }));
    c.spoil(path);
    auto ended = r.h().wait_event("ndi-clip-ended", 10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, c.name);
    auto notice = r.h().wait_event("vorn-notify", 1s);
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice, (json{{"source", "Media"}, {"severity", "error"}, {"message", "Cannot play " + path + ": " + c.why}}));
    r.h().forget_events("vorn-notify");
    EXPECT_FALSE(r.h().wait_event("vorn-notify", 300ms)) << "told once";
    EXPECT_FALSE(r.h().wait_event("ndi-clip-ended", 0ms));
    auto all = r.env.records();
    ASSERT_FALSE(all.empty());
    const json* last_video = nullptr;
    for (const auto& rec : all)
      if (rec.value("type", "") == "video") last_video = &rec;
    ASSERT_TRUE(last_video);
    EXPECT_TRUE((*last_video)["black"].get<bool>());
  }
  r.play({{"path", Media::get().short1()}, {"id", "next"}, {"fps", {30, 1}}});
  auto ended = r.h().wait_event("ndi-clip-ended", 10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, "next");
}

TEST(NdiOutput, PauseHoldsTheLastPictureWithoutSoundUntilStop) {
  const std::string clip = Media::get().clip43();
  Running r(/*clocked=*/true);
  r.play({{"path", clip}, {"id", "p"}, {"fps", {30, 1}}});
  ASSERT_TRUE(r.env.wait_capture([](const std::vector<json>& all) {
    size_t n = 0;
    for (auto& s : all) n += is_clip_picture(s);
    return n >= 10;
  }));
  r.send("pause");
  std::this_thread::sleep_for(300ms);
  r.send("pause");
  r.send("set_end", {{"end", 0.5}});
  std::this_thread::sleep_for(400ms);
  auto held = after_last_create(r.env.records());
  r.send("stop");
  std::this_thread::sleep_for(300ms);
  auto all = after_last_create(r.env.records());
  expect_no_violation(all);

  // The last picture sent before the hold, then only that picture again, without sound.
  size_t last_new = 0;
  std::set<std::string> seen;
  for (size_t i = 0; i < held.size(); ++i) {
    if (!is_clip_picture(held[i])) continue;
    if (seen.insert(held[i]["fnv64"].get<std::string>()).second) last_new = i;
  }
  const std::string picture = held[last_new]["fnv64"];
  size_t repeats = 0;
  for (size_t i = last_new + 1; i < held.size(); ++i) {
    const json& s = held[i];
    if (s["type"] == "video") {
      EXPECT_EQ(s["fnv64"], picture) << i;
      EXPECT_EQ(s["fps_n"], 30);
      ++repeats;
    } else if (s["type"] == "audio") {
      // Only the sound that had arrived with the last picture, and the pause sends none.
      EXPECT_LT(i, last_new + 4) << "sound while paused";
    }
  }
  EXPECT_GE(repeats, 15u);
  EXPECT_FALSE(r.h().wait_event("ndi-clip-ended", 0ms));
  // Stop: black and silence again.
  ASSERT_GT(all.size(), held.size() + 2);
  EXPECT_TRUE(all.back()["type"] == "audio" || all.back()["black"].get<bool>());
  const json& tail = all[all.size() - (all.back()["type"] == "audio" ? 2 : 1)];
  EXPECT_TRUE(tail["black"].get<bool>());
}

// Sent right behind the fire, in the same breath: an out point ends the clip there, a
// Pause holds its first picture and nothing after it.
TEST(NdiOutput, AnOutPointOrAPauseRightBehindTheFireIsKept) {
  const std::string clip = Media::get().clip43();
  Running r(/*clocked=*/true);
  r.send("play", {{"request", {{"path", clip}, {"id", "cut"}, {"fps", {30, 1}}}}, {"then_end", 0.5}});
  ASSERT_TRUE(r.h().wait_event("ndi-clip-ended", 8s));
  auto cut = after_last_create(r.env.records());
  std::vector<std::string> pictures;
  for (auto& s : cut)
    if (is_clip_picture(s)) pictures.push_back(s["fnv64"]);
  ASSERT_EQ(pictures.size(), 15u);
  const size_t seen = cut.size();

  r.send("play", {{"request", {{"path", clip}, {"id", "paused"}, {"fps", {30, 1}}}}, {"then_pause", true}});
  auto held_pictures = [&] {
    auto all = after_last_create(r.env.records());
    std::vector<json> held;
    for (size_t i = seen; i < all.size(); ++i)
      if (is_clip_picture(all[i])) held.push_back(all[i]);
    return held;
  };
  ASSERT_TRUE(r.env.wait_capture([&](const std::vector<json>&) { return held_pictures().size() >= 10; }));
  auto held = held_pictures();
  r.send("stop");
  expect_no_violation(after_last_create(r.env.records()));
  for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i]["fnv64"], pictures.front()) << i;
  ASSERT_TRUE(r.h().wait_event("ndi-clip-ended", 0ms) == std::nullopt);
}

TEST(NdiOutput, AudioOnlyClipSendsBlackWithItsSoundAndEndsByElapsedTime) {
  const std::string tone = Media::get().tone16();
  Running r(/*clocked=*/true, /*copied=*/true);
  r.play({{"path", tone}, {"id", "a"}, {"start", 10.0}, {"end", 15.0}, {"audio_only", true}});
  const auto t0 = Clock::now();
  // ffmpeg (here behind a Python wrapper) links two hundred libraries before its first sound:
  // a few tenths of a second on a quiet machine, seconds on a loaded one. The out point counts
  // from the start of the child all the same, so the test takes the end from when sound came.
  auto first = r.h().wait_event("ndi-audio-clip-level", 5s);
  ASSERT_TRUE(first) << "no sound before the first out point";
  const auto sound_at = Clock::now() - t0;
  std::this_thread::sleep_until(t0 + 400ms);
  r.send("set_end", {{"end", 12.0}});
  auto ended = r.h().wait_event("ndi-clip-ended", 6s);
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, "a");
  // Two seconds after the start, or at once when the sound came later than that; counting
  // chunks would end two seconds after the first one.
  const auto due = std::max<Clock::duration>(2s, sound_at);
  EXPECT_GT(took, due - 300ms);
  EXPECT_LT(took, due + 800ms);

  auto a = r.copy->runs("f32le");
  ASSERT_EQ(a.size(), 1u);
  const std::vector<std::string> audio = {"-accurate_seek", "-ss", "10", "-re", "-i", tone, "-t", "5",
                                          "-vn", "-f", "f32le", "-ar", "48000", "-ac", "2", "pipe:1"};
  EXPECT_EQ(a[0], audio);
  EXPECT_TRUE(r.copy->runs("rawvideo").empty());

  auto clip_levels = r.events("ndi-audio-clip-level");
  clip_levels.insert(clip_levels.begin(), *first);
  ASSERT_GE(clip_levels.size(), 2u);
  EXPECT_GT(clip_levels.front().get<double>(), 0.0);
  EXPECT_EQ(clip_levels.back().get<double>(), 0.0);
  auto sends = after_last_create(r.env.records());
  expect_no_violation(sends);
  std::vector<int64_t> loud_ns;  // when each loud block was sent
  for (auto& s : sends) {
    if (s["type"] == "video") {
      EXPECT_TRUE(s["black"].get<bool>());
    }
    if (s["type"] == "audio" && s["peaks"][0].get<double>() > 0.01) loud_ns.push_back(s["ns"].get<int64_t>());
  }
  // At most two seconds of sound at 30 blocks a second, less by the late start; from the first
  // loud block on, none may go missing.
  ASSERT_GE(loud_ns.size(), 1u);
  EXPECT_LE(loud_ns.size(), 68u);
  const double span_secs = static_cast<double>(loud_ns.back() - loud_ns.front()) / 1e9;
  EXPECT_GE(static_cast<double>(loud_ns.size() - 1), 0.85 * 30.0 * span_secs) << span_secs << " s of sound";
  if (sound_at < 1s) {
    EXPECT_GE(loud_ns.size(), 20u) << "a second or more of sound";
  }
}

TEST(NdiOutput, AudioOnlyStopSendsSilenceAndTheTaskLevelOnly) {
  const std::string tone = Media::get().tone16();
  Running r(/*clocked=*/true);
  r.send("volume", {{"id", "a"}, {"volume", 2.0}});
  r.play({{"path", tone}, {"id", "a"}, {"audio_only", true}});
  auto first = r.h().wait_event("ndi-audio-clip-level", 3s);
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(300ms);
  r.send("stop");
  auto zero = r.h().wait_event("ndi-audio-level", 3s);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->get<double>(), 0.0);
  std::this_thread::sleep_for(150ms);
  double loudest = first->get<double>();
  for (auto& l : r.events("ndi-audio-clip-level")) {
    EXPECT_GT(l.get<double>(), 0.0);
    loudest = std::max(loudest, l.get<double>());
  }
  EXPECT_FALSE(r.h().wait_event("ndi-clip-ended", 0ms));
  EXPECT_TRUE(ffmpeg_children(r.h().pid()).empty());
  // The unbroken run of sound blocks that follows the last loud one. A tick whose sound had not
  // arrived yet may have sent its black picture between the two; the idle output after the burst
  // sends a picture between its silent blocks.
  auto sends = after_last_create(r.env.records());
  size_t last_loud = 0;
  for (size_t i = 0; i < sends.size(); ++i) {
    if (sends[i]["type"] == "audio" && sends[i]["peaks"][0].get<double>() > 0) last_loud = i;
  }
  size_t i = last_loud + 1;
  while (i < sends.size() && sends[i]["type"] != "audio") ++i;
  size_t silent = 0;
  for (; i < sends.size() && sends[i]["type"] == "audio"; ++i) ++silent;
  EXPECT_EQ(silent, 16u);
  // The volume of 2.0 doubles the tone (about 0.09 a channel) without clipping.
  double peak = 0.0;
  for (auto& s : sends) {
    if (s["type"] == "audio") peak = std::max(peak, s["peaks"][0].get<double>());
  }
  EXPECT_GT(peak, 0.15);
  EXPECT_LT(peak, 0.25);
  EXPECT_GT(loudest, 0.15);
}

TEST(NdiOutput, AudioOnlyPlayDuringAVideoClipReplacesIt) {
  const std::string clip = Media::get().clip43();
  const std::string tone = Media::get().tone16();
  Running r(/*clocked=*/true);
  r.play({{"path", clip}, {"id", "v"}, {"fps", {30, 1}}});
  ASSERT_TRUE(r.env.wait_capture([](const std::vector<json>& all) {
    size_t n = 0;
    for (auto& s : all) n += is_clip_picture(s);
    return n >= 5;
  }));
  // Long enough for its ffmpeg to start on a busy machine: an audio-only clip ends by elapsed
  // time, and one whose reader started after its end would have sent no sound at all.
  r.play({{"path", tone}, {"id", "a"}, {"audio_only", true}, {"end", 1.5}});
  ASSERT_TRUE(r.h().wait_event("ndi-audio-clip-level", 3s));
  // At most one ffmpeg now, the sound of the audio clip (the video's two are gone; a short
  // clip's own may have ended already).
  EXPECT_LE(ffmpeg_children(r.h().pid()).size(), 1u);
  auto ended = r.h().wait_event("ndi-clip-ended", 3s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, "a");
  auto sends = after_last_create(r.env.records());
  size_t last_clip = 0;
  for (size_t i = 0; i < sends.size(); ++i) {
    if (is_clip_picture(sends[i])) last_clip = i;
  }
  size_t loud_after = 0;
  for (size_t i = last_clip + 1; i < sends.size(); ++i) {
    if (sends[i]["type"] == "video") {
      EXPECT_TRUE(sends[i]["black"].get<bool>());
    }
    if (sends[i]["type"] == "audio") loud_after += sends[i]["peaks"][0].get<double>() > 0.01;
  }
  // The clip's sound follows the pictures (fewer blocks when its ffmpeg was slow to start).
  EXPECT_GE(loud_after, 1u);
}

TEST(NdiOutput, LoopsRestartAtTheInPointUntilTheOverrideSaysNo) {
  const std::string clip = Media::get().short1();
  Running r(/*clocked=*/false, /*copied=*/true);
  r.play({{"path", clip}, {"id", "l"}, {"start", 0.25}, {"in", 0.5}, {"loop", true}, {"fps", {30, 1}}});
  // Each restart starts ffmpeg again: a loaded machine takes its time, the waits are for the runs.
  ASSERT_TRUE(
      r.env.wait_capture([&](const std::vector<json>&) { return r.copy->runs("rawvideo").size() >= 3; }, 20s));
  r.send("loop", {{"id", "l"}, {"loop", false}});
  auto ended = r.h().wait_event("ndi-clip-ended", 15s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, "l");
  auto runs = r.copy->runs("rawvideo");
  ASSERT_GE(runs.size(), 3u);
  EXPECT_EQ(runs[0][2], "0.25");
  for (size_t i = 1; i < runs.size(); ++i) EXPECT_EQ(runs[i][2], "0.5") << i;

  // Not looping, but the override says yes: it restarts.
  const size_t before = r.copy->runs("rawvideo").size();
  r.play({{"path", clip}, {"id", "m"}, {"loop", false}, {"fps", {30, 1}}});
  r.send("loop", {{"id", "m"}, {"loop", true}});
  ASSERT_TRUE(r.env.wait_capture(
      [&](const std::vector<json>&) { return r.copy->runs("rawvideo").size() >= before + 2; }, 20s));
  r.send("stop");
}

TEST(NdiOutput, LoopsThatProduceNothingBackOff) {
  NdiEnv env;
  env.store_settings();
  CopiedHost copy;
  // An ffmpeg that cannot be run: every start fails.
  fs::permissions(copy.dir.path() / "ffmpeg", fs::perms::owner_read | fs::perms::owner_write);
  HostOptions o = env.opts(true);
  o.program = copy.program.string();
  Host h(o);
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.wait_text(kActive));
  ASSERT_TRUE(h.call("test_ndi", {{"op", "play"}, {"request", {{"path", "/m/x.mp4"}, {"id", "x"}, {"loop", true}, {"fps", {30, 1}}}}}));
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(h.call("test_ndi", {{"op", "stop"}}));
  auto zero = h.wait_event("ndi-audio-level", 2s);  // the Stop ends the waiting loop like a clip
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->get<double>(), 0.0);
  const std::string line = "[NDI] error for '/m/x.mp4': ffmpeg video spawn: Permission denied";
  std::string log = env.log();
  size_t errors = 0;
  for (size_t p = log.find(line); p != std::string::npos; p = log.find(line, p + 1)) ++errors;
  // Restarts 35 ms after the first failure, doubling: 7 starts in 2.5 s.
  EXPECT_GE(errors, 5u) << log;
  EXPECT_LE(errors, 8u) << log;
  // Idle output goes on meanwhile.
  size_t black = 0;
  for (auto& s : env.records()) black += s.value("black", false);
  EXPECT_GE(black, 50u);
  EXPECT_EQ(h.finish(), 0);
}

TEST(NdiOutput, AnUnreadableLoopingFileEndsAtOnceAndRestartsLaterAndLater) {
  Running r(/*clocked=*/true, /*copied=*/true);
  const fs::path junk = r.env.tmp.path() / "not-media.mp4";
  std::ofstream(junk) << "this is not a media file";
  r.play({{"path", junk.string()}, {"id", "j"}, {"loop", true}, {"fps", {30, 1}}});
  std::this_thread::sleep_for(1500ms);
  // A busy machine may still be in the first run's start (its tool took over a second
  // there): the second run is given that time, no more; the count below bounds how often it
  // restarts.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(test_support::scaled(3.0));
  while (r.copy->runs("rawvideo").size() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  r.send("stop");
  auto zero = r.h().wait_event("ndi-audio-level", 3s);
  ASSERT_TRUE(zero);
  // Each run ends at once without an error; the restarts wait 35 ms, then twice as long
  // each time, so a second and a half holds a handful of runs, not one every few ms.
  const size_t runs = r.copy->runs("rawvideo").size();
  EXPECT_GE(runs, 2u);
  EXPECT_LE(runs, 8u);
  EXPECT_EQ(r.env.log().find("[NDI] error for"), std::string::npos);
  EXPECT_FALSE(r.h().wait_event("ndi-clip-ended", 0ms));
  // A run that was starting as the stop came in ends by itself a moment later; none is
  // left behind.
  const auto deadline = Clock::now() + 2s;
  while (!ffmpeg_children(r.h().pid()).empty() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(ffmpeg_children(r.h().pid()).empty());
}

TEST(NdiOutput, PausedAudioOnlyClipHoldsBlackWithoutSoundAndTheNextPlayStarts) {
  const std::string tone = Media::get().tone16();
  Running r(/*clocked=*/true);
  r.play({{"path", tone}, {"id", "a"}, {"audio_only", true}});
  ASSERT_TRUE(r.h().wait_event("ndi-audio-clip-level", 3s));
  r.send("pause");
  auto zero = r.h().wait_event("ndi-audio-level", 3s);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->get<double>(), 0.0);
  EXPECT_TRUE(ffmpeg_children(r.h().pid()).empty());
  const size_t at_pause = after_last_create(r.env.records()).size();
  std::this_thread::sleep_for(400ms);
  auto held = after_last_create(r.env.records());
  size_t pictures = 0;
  for (size_t i = at_pause + 2; i < held.size(); ++i) {
    EXPECT_EQ(held[i]["type"], "video") << "sound while paused at " << i;
    if (held[i]["type"] == "video") {
      EXPECT_TRUE(held[i]["black"].get<bool>());
      ++pictures;
    }
  }
  EXPECT_GE(pictures, 8u);
  EXPECT_FALSE(r.h().wait_event("ndi-clip-ended", 0ms));
  // A new Play ends the hold.
  r.play({{"path", tone}, {"id", "b"}, {"audio_only", true}, {"end", 0.5}});
  auto ended = r.h().wait_event("ndi-clip-ended", 3s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, "b");
}
