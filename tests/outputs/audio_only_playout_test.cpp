// The audio-only playout of the video output: on its own with a real sender and kvq-probe,
// then through the whole video output with the real audio decode.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "outputs/audio_mix.h"
#include "outputs/audio_only_playout.h"
#include "playout_rig.h"
#include "support/log_capture.h"
#include "support/testhost.h"

using namespace outtest;

namespace {

// A buffer whose every sample differs: 3 full chunks and a short one of 100 samples.
vorn::engine::SharedAudio ramp(size_t n = 3 * kChunkFloats + 100) {
  auto v = std::make_shared<std::vector<float>>(n);
  for (size_t i = 0; i < n; ++i) (*v)[i] = static_cast<float>(static_cast<int>(i % 2000) - 1000) / 1024.0f + 1e-7f;
  return v;
}

ClipRun run_of(std::optional<double> end = std::nullopt, double start = 0.0) {
  return ClipRun{.path = "/clips/tone.wav", .id = "tone", .end_secs = end, .start_secs = start};
}

std::function<ClipOutcome(const PlayoutContext&)> playing(vorn::engine::SharedAudio audio, ClipRun run) {
  return [audio = std::move(audio), run = std::move(run)](const PlayoutContext& ctx) {
    return kvq_play_audio_only(ctx, run, audio);
  };
}

}  // namespace

TEST(AudioOnlyPlayout, SamplesGoOutUntouchedAtOneAndScaledOtherwiseThenTheClipEnds) {
  for (double volume : {1.0, 0.5}) {
    SCOPED_TRACE(volume);
    PlayoutRig rig;
    rig.volumes->with([&](auto& m) { m["tone"] = volume; });
    auto rx = probe({"recv", "--name", rig.name, "--duration", "1.0", "--audio", "4"});
    ASSERT_TRUE(rx->wait_json("stream_info", 3s));
    ASSERT_TRUE(rig.wait_receiver());
    auto audio = ramp();
    auto fut = rig.start(playing(audio, run_of()));
    ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(fut.get().is<ClipOutcome::Ended>());
    rx->wait_exit(3s);

    auto chunks = probe_lines(*rx, "audio");
    ASSERT_EQ(chunks.size(), 4u);
    float last_level = 0.0f;
    for (size_t c = 0; c < 4; ++c) {
      std::vector<float> want(kChunkFloats, 0.0f);
      for (size_t k = 0; k < kChunkFloats && c * kChunkFloats + k < audio->size(); ++k)
        want[k] = (*audio)[c * kChunkFloats + k];
      if (volume != 1.0)
        for (float& s : want) s *= static_cast<float>(volume);
      EXPECT_EQ(chunks[c]["fnv64"], fnv64_text(want)) << c;
      last_level = chunk_level(want);
    }
    // Pts follow the task's clock, one tick apart.
    for (size_t c = 1; c < 4; ++c)
      EXPECT_NEAR(static_cast<double>(chunks[c]["pts"].get<uint64_t>() - chunks[c - 1]["pts"].get<uint64_t>()),
                  33.3e6, 15e6);
    auto levels = rig.events.named("kvq-audio-level");
    ASSERT_EQ(levels.size(), 5u);
    EXPECT_FLOAT_EQ(levels[3].payload.get<float>(), last_level);
    EXPECT_EQ(levels[4].payload.get<double>(), 0.0);
    EXPECT_TRUE(probe_lines(*rx, "frame").empty());
  }
}

TEST(AudioOnlyPlayout, OutPointsAndCommands) {
  struct Row {
    const char* what;
    std::optional<double> end;
    std::vector<KvqCommand> before;              // queued before the playout starts
    std::optional<KvqCommand> while_playing;     // sent once the first chunk has gone out
    std::function<void(const ClipOutcome&)> check;
    size_t max_levels;  // level events above 0.0, at most
  };
  auto is = [](auto tag) {
    return [](const ClipOutcome& o) { EXPECT_TRUE(o.is<decltype(tag)>()); };
  };
  auto play_of = [](double start) {
    return [start](const ClipOutcome& o) {
      auto* p = o.get_if<ClipOutcome::Play>();
      ASSERT_NE(p, nullptr);  // also for the same path from 0.0: an audio-only play never restarts
      EXPECT_EQ(p->request.start_secs, start);
    };
  };
  PlayRequest same = request("n", "/clips/tone.wav");
  PlayRequest later = same;
  later.start_secs = 0.5;
  const Row rows[] = {
      {"out point at 0.1 s", 0.1, {}, std::nullopt, is(ClipOutcome::Ended{}), 4},
      {"end before start", 0.0, {}, std::nullopt, is(ClipOutcome::Ended{}), 0},
      {"set end behind the position", std::nullopt, {}, KvqCommand::SetEnd{0.0}, is(ClipOutcome::Ended{}), 2},
      {"pause", std::nullopt, {}, KvqCommand::Pause{}, is(ClipOutcome::Paused{}), 2},
      {"stop", std::nullopt, {}, KvqCommand::Stop{}, is(ClipOutcome::Stopped{}), 2},
      {"reconfigure", std::nullopt, {}, KvqCommand::Reconfigure{}, is(ClipOutcome::Stopped{}), 2},
      {"play of the same path from 0", std::nullopt, {}, KvqCommand::Play{same}, play_of(0.0), 2},
      {"play from 0.5", std::nullopt, {}, KvqCommand::Play{later}, play_of(0.5), 2},
      {"queued play and stop", std::nullopt, {KvqCommand::Play{same}, KvqCommand::Stop{}}, std::nullopt,
       is(ClipOutcome::Stopped{}), 0},
      {"queued plays", std::nullopt, {KvqCommand::Play{same}, KvqCommand::Play{later}}, std::nullopt, play_of(0.5),
       0},
      // A queued Pause is the clip's: it ends the play before any sound (a Play behind it
      // stays queued for the output).
      {"queued pause", 0.05, {KvqCommand::Pause{}}, std::nullopt, is(ClipOutcome::Paused{}), 0},
      {"play behind a pause", std::nullopt, {KvqCommand::Pause{}, KvqCommand::Play{later}}, std::nullopt,
       is(ClipOutcome::Paused{}), 0},
      {"queued out point", std::nullopt, {KvqCommand::SetEnd{0.05}}, std::nullopt, is(ClipOutcome::Ended{}), 2},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    PlayoutRig rig;
    for (auto& c : row.before) rig.send(c);
    auto fut = rig.start(playing(ramp(48000 * 2), run_of(row.end)));
    if (row.while_playing) {
      ASSERT_TRUE(rig.events.wait("kvq-audio-level", 1, 2s));
      rig.send(*row.while_playing);
    }
    ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
    row.check(fut.get());
    size_t loud = 0;
    for (auto& e : rig.events.named("kvq-audio-level")) loud += e.payload.get<double>() > 0.0;
    EXPECT_LE(loud, row.max_levels);
  }
  // A closed queue ends the play as stopped.
  PlayoutRig rig;
  auto fut = rig.start(playing(ramp(48000 * 2), run_of()));
  ASSERT_TRUE(rig.events.wait("kvq-audio-level", 1, 2s));
  rig.tx = {};
  ASSERT_EQ(fut.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(fut.get().is<ClipOutcome::Stopped>());
  EXPECT_EQ(rig.events.named("kvq-audio-level").back().payload.get<double>(), 0.0);
}

namespace {

struct VideoOutputRig {
  vorn::testing::TempDir dir;
  EventLog events;
  std::shared_ptr<vorn::ClipVolumes> volumes = std::make_shared<vorn::ClipVolumes>();
  KvqOutputSpec spec{.name = unique_name("video-audio"), .width = 96, .height = 90, .fec_n = 1};
  std::shared_ptr<KvqOutputHandle> h = create_kvq_sender(spec, events.app(), volumes);

  std::string clip(const std::string& name, const std::string& lavfi) {
    const std::string path = (dir.path() / name).string();
    const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i '" + lavfi + "' -ac 2 '" + path + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return path;
  }
  void send(KvqCommand c) { send_kvq_command_blocking(*h, std::move(c)); }
  ~VideoOutputRig() { close_output(h, volumes); }
};

}  // namespace

TEST(AudioOnlyPlayout, TheVideoOutputPlaysAnAudioItemAsSoundThenReturnsToBlack) {
  VideoOutputRig o;
  vorn::testing::LogCapture log({"vorn_ziru::kvq"});
  const std::string sine = o.clip("sine.wav", "aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=48000:d=0.5");
  // About a second of work when the machine is quiet; the window leaves room for a busy one,
  // whose probe may take most of a second to join.
  auto rx = probe({"recv", "--name", o.spec.name, "--duration", "3.5"});
  ASSERT_TRUE(rx->wait_json("stream_info", 3s));
  ASSERT_TRUE(wait_receivers(*o.h, 1));
  std::this_thread::sleep_for(100ms);  // the idle black frame
  PlayRequest r = request("sine", sine);
  r.audio_only = true;
  o.send(KvqCommand::Play{r});
  ASSERT_TRUE(o.events.wait("kvq-clip-ended", 1, 3s));
  std::this_thread::sleep_for(150ms);  // back in idle: black again
  // A file that does not decode fails the play, which then ends.
  std::ofstream(o.dir.path() / "junk.wav") << "definitely not audio";
  PlayRequest bad = request("junk", (o.dir.path() / "junk.wav").string());
  bad.audio_only = true;
  o.send(KvqCommand::Play{bad});
  ASSERT_TRUE(o.events.wait("kvq-clip-ended", 2, 3s));
  rx->wait_exit(6s);

  size_t black = 0, picture = 0, loud = 0;
  for (auto& f : probe_lines(*rx, "frame")) (f["black"] == true ? black : picture)++;
  for (auto& a : probe_lines(*rx, "audio")) loud += a["peak"].get<double>() > 0.4;
  EXPECT_EQ(picture, 0u);
  EXPECT_GE(black, 2u);  // before the play and after its end
  EXPECT_NEAR(static_cast<double>(loud), 15.0, 1.0);
  auto ended = o.events.named("kvq-clip-ended");
  EXPECT_EQ(ended[0].payload, "sine");
  EXPECT_EQ(ended[1].payload, "junk");
  size_t levels = 0;
  for (auto& e : o.events.named("kvq-audio-level")) levels += e.payload.get<double>() > 0.4;
  EXPECT_NEAR(static_cast<double>(levels), 15.0, 1.0);
  const std::string junk = (o.dir.path() / "junk.wav").string();
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "ERROR [KVQ] error for '" + junk + "': failed to decode " + junk),
            lines.end());
}

TEST(AudioOnlyPlayout, ALoopingAudioItemRestartsAtItsInPointUntilPaused) {
  VideoOutputRig o;
  vorn::testing::LogCapture log({"vorn_ziru::kvq"});
  const std::string sine = o.clip("sine.wav", "aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=48000:d=1");
  PlayRequest r = request("loop", sine);
  r.audio_only = true;
  r.loop_enabled = true;
  r.in_secs = 0.5;
  r.end_secs = 0.6;  // 0.6 s at first, then 0.1 s per loop
  o.send(KvqCommand::Play{r});
  // 18 chunks and a 0.0 for the first run, then 3 and a 0.0 per loop; the Pause goes in
  // while the fourth loop plays.
  ASSERT_TRUE(o.events.wait("kvq-audio-level", 18 + 1 + 3 * 4 + 1, 3s));
  o.send(KvqCommand::Pause{});
  std::this_thread::sleep_for(100ms);
  const auto levels = o.events.named("kvq-audio-level");
  EXPECT_EQ(levels.back().payload.get<double>(), 0.0);
  EXPECT_TRUE(o.events.named("kvq-clip-ended").empty());
  for (auto& l : log.lines()) EXPECT_EQ(l.find("[KVQ] error"), std::string::npos) << l;
}
