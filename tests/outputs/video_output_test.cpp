// The kvq video output's loop with scripted playouts: collapsing plays, acting on every
// outcome, the error back-off, holding a paused picture, and the idle stream a receiver
// sees. Real senders; kvq-probe where a peer must see the stream.
#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "kvq/proto.h"
#include "kvq/shm.h"
#include "output_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tests/kvq/ring_view.h"

using namespace outtest;

namespace {

constexpr uint32_t kVideoW = 96, kVideoH = 90;  // the smallest size whose ring slot takes a sound chunk

struct VideoRig {
  EventLog events;
  ScriptedPlayouts playouts;
  Gate gate;
  std::vector<std::string> probed;  // encoder names, in the order they were tried
  std::mutex probed_mu;
  std::string name = unique_name("video");
  std::shared_ptr<vorn::ClipVolumes> volumes = std::make_shared<vorn::ClipVolumes>();
  std::shared_ptr<KvqOutputHandle> h;

  // codec 0: raw from the start. codec 1: the encoder choice waits for the gate and then
  // accepts libx264 only.
  void start(uint8_t codec = 0) {
    KvqOutputSeams seams;
    seams.playouts = playouts.table();
    seams.probe = [this](std::string_view enc, bool) {
      gate.wait();
      std::lock_guard lock(probed_mu);
      probed.emplace_back(enc);
      return enc == "libx264";
    };
    if (codec == 0) gate.open();
    h = create_kvq_sender(KvqOutputSpec{.name = name, .width = kVideoW, .height = kVideoH, .codec = vorn::kvq::Codec{codec},
                                        .bitrate_kbps = 2000, .gop_size = 15, .fec_n = 4},
                          events.app(), volumes, seams);
  }
  void send(KvqCommand c) { send_kvq_command_blocking(*h, std::move(c)); }
  ~VideoRig() {
    gate.open();
    close_output(h, volumes);
  }
  void play(PlayRequest r) { send(KvqCommand::Play{std::move(r)}); }
};

// A file that is there, for scripted playouts whose outcome is not the file's doing: an
// error of a run whose file is gone ends the clip with the operator's notice.
const std::string& present_clip() {
  static const vorn::testing::TempDir dir("vorn-present");
  static const std::string path = [] {
    const std::string p = (dir.path() / "a.mp4").string();
    std::ofstream(p) << "x";
    return p;
  }();
  return path;
}

std::vector<std::string> ids(const std::vector<ScriptedPlayouts::Call>& calls) {
  std::vector<std::string> out;
  for (auto& c : calls) out.push_back(c.run.id);
  return out;
}

}  // namespace

TEST(VideoOutput, QueuedPlaysCollapseToTheNewestAndAStopCancelsThem) {
  struct Row {
    const char* what;
    std::vector<KvqCommand> queued;  // while the output is busy choosing its encoder
    std::vector<std::string> played;
  };
  const Row rows[] = {
      {"three plays", {KvqCommand::Play{request("a")}, KvqCommand::Play{request("b")}, KvqCommand::Play{request("c")}},
       {"c"}},
      {"play then stop", {KvqCommand::Play{request("a")}, KvqCommand::Stop{}}, {}},
      {"play then mix", {KvqCommand::Play{request("a")}, KvqCommand::Mix{MixRequest{}}}, {"a"}},
      {"stop cancels, the next play stands",
       {KvqCommand::Play{request("a")}, KvqCommand::Play{request("b")}, KvqCommand::Stop{}, KvqCommand::Play{request("c")}},
       {"c"}},
      {"idle ignores the rest",
       {KvqCommand::Stop{}, KvqCommand::Pause{}, KvqCommand::SetEnd{2.0}, KvqCommand::Mix{MixRequest{}},
        KvqCommand::StopMix{"m"}, KvqCommand::Play{request("x")}},
       {"x"}},
      // The Reconfigure ends the collapse and is dropped; the playout then meets Play b.
      {"reconfigure behind a play",
       {KvqCommand::Play{request("a")}, KvqCommand::Reconfigure{}, KvqCommand::Play{request("b")}},
       {"a", "b"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    VideoRig o;
    o.start(1);
    for (auto c : row.queued) o.send(c);
    o.gate.open();
    if (!row.played.empty()) {
      ASSERT_TRUE(o.playouts.wait_calls(row.played.size()));
    }
    std::this_thread::sleep_for(150ms);
    auto calls = o.playouts.calls();
    EXPECT_EQ(ids(calls), row.played);
    for (auto& c : calls) {
      EXPECT_EQ(c.kind, "encoded");
      ASSERT_TRUE(c.encoded);
      EXPECT_EQ(c.encoded->encoder.name, "libx264");
      EXPECT_EQ(c.encoded->codec, vorn::kvq::Codec::H264);
      EXPECT_EQ(c.encoded->bitrate_kbps, 2000u);
      EXPECT_EQ(c.encoded->gop_size, 15u);
    }
    // Commands that mean nothing to an idle output leave no trace either.
    EXPECT_TRUE(o.events.all().empty());
    EXPECT_EQ(*o.h->detected_encoder->get(), "libx264");
    std::lock_guard lock(o.probed_mu);
    EXPECT_EQ(o.probed, (std::vector<std::string>{"h264_nvenc", "h264_videotoolbox", "libx264"}));
  }
}

TEST(VideoOutput, OutcomesLoopEndRestartReplaceAndStop) {
  const Nv12Frame last = grey_frame(kVideoW, kVideoH, 90);
  struct Row {
    const char* what;
    bool loop_enabled;
    std::optional<bool> override_loop;
    std::vector<ClipOutcome> script;  // then: play until a command
    size_t calls;                     // how many playouts ran
    std::vector<std::string> events;  // in order
    std::string path = present_clip();
  };
  const Row rows[] = {
      {"ended, looping but overridden off", true, false, {ClipOutcome::Ended{last}}, 1, {"kvq-clip-ended"}},
      {"ended, not looping but overridden on", false, true, {ClipOutcome::Ended{last}}, 2, {}},
      {"ended, looping", true, std::nullopt, {ClipOutcome::Ended{{}}}, 2, {}},
      {"error, not looping", false, std::nullopt, {ClipOutcome::Error{"boom"}}, 1, {"kvq-clip-ended"}},
      {"error, looping, the file gone", true, std::nullopt, {ClipOutcome::Error{"boom"}}, 1,
       {"vorn-notify", "kvq-clip-ended"}, "/clips/gone.mp4"},
      {"stopped", true, std::nullopt, {ClipOutcome::Stopped{}}, 1, {"kvq-audio-level"}},
      {"paused without a picture", false, std::nullopt, {ClipOutcome::Paused{}}, 1, {"kvq-audio-level"}},
      {"restart", false, std::nullopt,
       {ClipOutcome::Restart{"r2", 4.0, 1.5, false}}, 2, {}},
      {"play", false, std::nullopt, {ClipOutcome::Play{request("p2", "/clips/b.mp4")}}, 2, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    vorn::testing::LogCapture logs({"vorn_ziru::kvq"});
    VideoRig o;
    o.start();
    for (auto s : row.script) o.playouts.script(s);
    o.h->preview->store(vorn::engine::PreviewFrame{std::vector<uint8_t>(vorn::engine::kPreviewBytes, 1)});
    PlayRequest r = request("clip-1", row.path);
    r.start_secs = 3.0;
    r.in_secs = 1.0;
    r.end_secs = 9.0;
    r.frame_rate = vorn::engine::FrameRate{25, 1};
    r.loop_enabled = row.loop_enabled;
    if (row.override_loop) kvq_set_loop_override(*o.h->loop_overrides, r.id, *row.override_loop);
    o.play(r);
    ASSERT_TRUE(o.playouts.wait_calls(row.calls));
    std::this_thread::sleep_for(150ms);
    auto calls = o.playouts.calls();
    ASSERT_EQ(calls.size(), row.calls);
    const auto& first = calls[0];
    EXPECT_EQ(first.kind, "raw");
    EXPECT_EQ(first.run.path, row.path);
    EXPECT_EQ(first.run.start_secs, 3.0);
    EXPECT_EQ(first.run.end_secs, 9.0);
    EXPECT_EQ(first.run.frame_rate, (vorn::engine::FrameRate{25, 1}));
    EXPECT_TRUE(first.prepared.empty());

    std::vector<std::string> names;
    for (auto& e : o.events.all()) names.push_back(e.name);
    EXPECT_EQ(names, row.events);
    for (auto& e : o.events.all()) {
      if (e.name == "kvq-clip-ended") {
        EXPECT_EQ(e.payload, "clip-1");
      }
      if (e.name == "kvq-audio-level") {
        EXPECT_EQ(e.payload, 0.0);
      }
      if (e.name == "vorn-notify") {
        EXPECT_EQ(e.payload["message"], "Cannot play " + row.path + ": No such file or directory");
      }
    }
    const bool preview_left = o.h->preview->read([](const auto& p) { return p.has_value(); });
    EXPECT_EQ(preview_left, !row.script[0].is<ClipOutcome::Stopped>());

    if (row.calls == 2) {
      const auto& second = calls[1];
      const auto gap = second.at - first.at;
      const auto& outcome = row.script[0];
      if (outcome.is<ClipOutcome::Ended>()) {
        // A run that ends while its clip loops (the loop turned on as it ended) goes round
        // again at once, from the in point, on the stream it played on.
        EXPECT_EQ(second.run.start_secs, 1.0);  // the in point
        EXPECT_EQ(second.run.id, "clip-1");
        const auto& ended = *outcome.get_if<ClipOutcome::Ended>();
        EXPECT_EQ(second.prepared,
                  ended.last_frame.empty() ? std::vector<Nv12Frame>{} : std::vector<Nv12Frame>{last});
      } else if (outcome.is<ClipOutcome::Restart>()) {
        EXPECT_GE(gap, 25ms);
        EXPECT_EQ(second.run.path, row.path);
        EXPECT_EQ(second.run.frame_rate, (vorn::engine::FrameRate{25, 1}));
        EXPECT_EQ(second.run.id, "r2");
        EXPECT_EQ(second.run.end_secs, 4.0);
        EXPECT_EQ(second.run.start_secs, 0.0);
      } else {
        EXPECT_GE(gap, 25ms);
        EXPECT_EQ(second.run.id, "p2");
        EXPECT_EQ(second.run.path, "/clips/b.mp4");
        EXPECT_EQ(second.run.frame_rate, std::nullopt);
      }
    }
    bool logged_error = false;
    for (auto& l : logs.lines()) logged_error |= l == "ERROR [KVQ] error for '" + row.path + "': boom";
    EXPECT_EQ(logged_error, row.script[0].is<ClipOutcome::Error>());
  }
}

TEST(VideoOutput, RestartedLoopAfterRestartKeepsTheNewInPoint) {
  // A restart swaps id, end, in point and loop flag; the loop that follows restarts at
  // the new in point.
  VideoRig o;
  o.start();
  o.playouts.script(ClipOutcome::Restart{"r2", std::nullopt, 2.5, true});
  o.playouts.script(ClipOutcome::Ended{{}});
  PlayRequest r = request("clip-1");
  r.start_secs = 7.0;
  o.play(r);
  ASSERT_TRUE(o.playouts.wait_calls(3));
  auto calls = o.playouts.calls();
  EXPECT_EQ(calls[1].run.start_secs, 0.0);
  EXPECT_EQ(calls[2].run.start_secs, 2.5);
  EXPECT_EQ(calls[2].run.id, "r2");
  EXPECT_EQ(calls[2].run.end_secs, std::nullopt);
}

TEST(VideoOutput, AZeroPartInTheRequestFrameRateMeansProbe) {
  for (auto rate : {vorn::engine::FrameRate{0, 1}, {30, 0}}) {
    VideoRig o;
    o.start();
    PlayRequest r = request("z");
    r.frame_rate = rate;
    o.play(r);
    ASSERT_TRUE(o.playouts.wait_calls(1));
    EXPECT_EQ(o.playouts.calls()[0].run.frame_rate, std::nullopt);
  }
}

TEST(VideoOutput, AudioOnlyPlaysGoToTheirPlayoutAndAPauseEndsThem) {
  VideoRig o;
  o.start();
  o.playouts.script(ClipOutcome::Paused{grey_frame(kVideoW, kVideoH, 50)});
  PlayRequest r = request("song", "/clips/song.wav");
  r.audio_only = true;
  o.play(r);
  ASSERT_TRUE(o.playouts.wait_calls(1));
  EXPECT_EQ(o.playouts.calls()[0].kind, "audio_only");
  ASSERT_TRUE(o.events.wait("kvq-audio-level", 1));
  // Nothing is held: the next play starts at once, without a replace wait behind a hold.
  o.play(request("v"));
  ASSERT_TRUE(o.playouts.wait_calls(2));
  EXPECT_EQ(o.playouts.calls()[1].kind, "raw");
}

TEST(VideoOutput, FailingLoopsBackOffAndACommandEndsTheWait) {
  vorn::testing::LogCapture logs({"vorn_ziru::kvq"});
  VideoRig o;
  o.start();
  for (int i = 0; i < 4; ++i) o.playouts.script(ClipOutcome::Error{"no frames decoded from 'x'"});
  PlayRequest r = request("failing", present_clip());
  r.loop_enabled = true;
  r.in_secs = 0.5;
  o.play(r);
  ASSERT_TRUE(o.playouts.wait_calls(4, 5s));
  auto calls = o.playouts.calls();
  // Waits of 35, 70 and 140 ms between the runs; each run restarts at the in point.
  const std::chrono::milliseconds expected[] = {35ms, 70ms, 140ms};
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_GE(calls[i].at - calls[i - 1].at, expected[i - 1]) << i;
    EXPECT_LT(calls[i].at - calls[i - 1].at, expected[i - 1] + 120ms) << i;
    EXPECT_EQ(calls[i].run.start_secs, 0.5);
  }
  // The fifth run would come 280 ms after the fourth failure; a Stop ends the wait.
  std::this_thread::sleep_for(50ms);
  o.send(KvqCommand::Stop{});
  ASSERT_TRUE(o.events.wait("kvq-audio-level", 1));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(o.playouts.calls().size(), 4u);
  EXPECT_TRUE(o.events.named("kvq-clip-ended").empty());
  size_t logged = 0;
  for (auto& l : logs.lines()) logged += l == "ERROR [KVQ] error for '" + present_clip() + "': no frames decoded from 'x'";
  EXPECT_EQ(logged, 4u);

  // A Play during the wait is what the restarted playout would have found: it is played.
  for (int i = 0; i < 3; ++i) o.playouts.script(ClipOutcome::Error{"again"});
  o.play(r);
  ASSERT_TRUE(o.playouts.wait_calls(7));  // the third failure: a wait of 140 ms follows
  o.play(request("other", "/clips/other.mp4"));
  ASSERT_TRUE(o.playouts.wait_calls(8));
  EXPECT_EQ(o.playouts.calls()[7].run.id, "other");
  EXPECT_LT(o.playouts.calls()[7].at - o.playouts.calls()[6].at, 130ms);
}

TEST(VideoOutput, APausedPictureIsRepeatedUntilStopThenBlackReturns) {
  VideoRig o;
  o.start();
  auto rx = probe({"recv", "--name", o.name, "--duration", "2.5"});
  ASSERT_TRUE(rx->wait_json("stream_info", 3s));
  ASSERT_TRUE(wait_receivers(*o.h, 1));
  const Nv12Frame held = grey_frame(kVideoW, kVideoH, 200);
  const std::string held_hash = fmt::format("{:016x}", vorn::kvq::fnv1a64(held));
  o.playouts.script(ClipOutcome::Paused{held});
  o.play(request("p"));
  ASSERT_TRUE(o.events.wait("kvq-audio-level", 1));
  std::this_thread::sleep_for(600ms);
  o.send(KvqCommand::Stop{});
  ASSERT_TRUE(rx->wait_json("bye", 2s));
  ASSERT_EQ(rx->wait_exit(5s), 0);
  std::vector<uint64_t> held_pts;
  bool black_after_bye = false, seen_bye = false;
  for (auto& l : rx->out_lines()) {
    auto j = kvqtest::Child::parse(l);
    if (!j.is_object()) continue;
    const std::string type = j.value("type", "");
    if (type == "violation") ADD_FAILURE() << l;
    if (type == "bye") seen_bye = true;
    if (type != "frame") continue;
    if (j["fnv64"] == held_hash) {
      EXPECT_FALSE(seen_bye) << "the held picture after the stop";
      held_pts.push_back(j["pts"].get<uint64_t>());
    }
    if (seen_bye && j["black"] == true) black_after_bye = true;
  }
  EXPECT_TRUE(black_after_bye);
  // Once at the pause, then every ~33 ms for 600 ms. The times are the sender's: each repeat
  // sleeps 33 ms from the last, so none may come sooner, and a machine that stalls the sender
  // stretches a gap or two and the count, but not the usual gap.
  ASSERT_GE(held_pts.size(), 8u);
  EXPECT_LE(held_pts.size(), 22u);
  std::vector<double> gaps_ms;
  for (size_t i = 2; i < held_pts.size(); ++i) gaps_ms.push_back(static_cast<double>(held_pts[i] - held_pts[i - 1]) / 1e6);
  for (size_t i = 0; i < gaps_ms.size(); ++i) EXPECT_GT(gaps_ms[i], 30.0) << i + 2;
  std::nth_element(gaps_ms.begin(), gaps_ms.begin() + gaps_ms.size() / 2, gaps_ms.end());
  EXPECT_LT(gaps_ms[gaps_ms.size() / 2], 45.0) << "the median gap";
}

TEST(VideoOutput, IdleStreamIsOneBlackFrameThenSilenceToAReceiver) {
  VideoRig o;
  o.start();
  auto rx = probe({"recv", "--name", o.name, "--duration", "1.6"});
  ASSERT_TRUE(rx->wait_json("stream_info", 3s));
  ASSERT_TRUE(wait_receivers(*o.h, 1));
  // A new idle period begins once a played clip stops.
  o.playouts.script(ClipOutcome::Stopped{});
  o.play(request("s"));
  ASSERT_TRUE(o.playouts.wait_calls(1));
  const auto idle_from = Clock::now();
  rx->wait_exit(4s);
  (void)idle_from;
  size_t black = 0, other = 0;
  std::vector<uint64_t> audio_pts;
  for (auto& l : rx->out_lines()) {
    auto j = kvqtest::Child::parse(l);
    if (!j.is_object()) continue;
    const std::string type = j.value("type", "");
    if (type == "violation") ADD_FAILURE() << l;
    if (type == "frame") (j["black"] == true ? black : other)++;
    if (type == "audio") {
      EXPECT_EQ(j["floats"], 3200);
      EXPECT_EQ(j["peak"], 0.0);
      EXPECT_EQ(j["min"], 0.0);
      audio_pts.push_back(j["pts"].get<uint64_t>());
    }
  }
  // Maybe one black frame of the first idle period, if the probe was in time for it, the one
  // that ends the stopped clip, and one of the second idle period.
  EXPECT_GE(black, 1u);
  EXPECT_LE(black, 3u);
  EXPECT_EQ(other, 0u);
  // Silence every tick, apart from the ticks that carried the black frames. Each tick sleeps
  // from the last, so no gap is short; a stalled sender stretches a few, a sender that skips
  // ticks stretches most.
  ASSERT_GE(audio_pts.size(), 20u);
  size_t long_gaps = 0;
  for (size_t i = 1; i < audio_pts.size(); ++i) {
    const double gap_ms = static_cast<double>(audio_pts[i] - audio_pts[i - 1]) / 1e6;
    EXPECT_GT(gap_ms, 30.0) << i;
    long_gaps += gap_ms > 60.0;
  }
  EXPECT_LE(long_gaps, 2 + audio_pts.size() / 10);
}

TEST(VideoOutput, WithNobodyListeningTheRingOnlyBeats) {
  VideoRig o;
  o.start();
  const std::string region = vorn::kvq::shm_region_name(o.name);
  std::this_thread::sleep_for(700ms);  // the idle frame went out at the first tick
  kvqtest::RingView ring(region);
  ASSERT_TRUE(ring.ok());
  std::vector<std::pair<Clock::time_point, uint64_t>> beats;
  uint64_t last = ring.u64(40);
  const auto end = Clock::now() + 1600ms;
  while (Clock::now() < end) {
    EXPECT_EQ(ring.u32(32), 1u) << "frames_written";
    uint64_t now = ring.u64(40);
    if (now != last) beats.emplace_back(Clock::now(), now);
    last = now;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(beats.size(), 2u);
  ASSERT_LE(beats.size(), 4u);
  for (size_t i = 1; i < beats.size(); ++i) {
    const auto gap = beats[i].first - beats[i - 1].first;
    EXPECT_GT(gap, 400ms);
    EXPECT_LT(gap, 650ms);
  }
  EXPECT_EQ(o.h->sender->get().udp_receivers(), 0u);
}
