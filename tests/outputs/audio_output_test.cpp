// The kvq audio output end to end: the real sender, output thread, audio cache and decodes,
// with kvq-probe receiving the stream.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kvq/shm.h"
#include "playout_rig.h"
#include "support/sanitizer_time.h"
#include "support/testhost.h"
#include "tests/kvq/ring_view.h"

namespace {

using namespace outtest;

// Clips made once for the whole suite.
struct Clips {
  vorn::testing::TempDir dir;
  std::string sine, other, full, silent, step, junk;
};

std::string lavfi_clip(const std::filesystem::path& dir, const std::string& name, const std::string& graph) {
  const std::string path = (dir / name).string();
  const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i '" + graph + "' -ac 2 '" + path + "'";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  return path;
}

// Both channels of an aevalsrc graph from one expression (an upmix would lower the level).
std::string stereo(const std::string& expr, const std::string& rest) { return "aevalsrc=" + expr + "|" + expr + rest; }

Clips& clips() {
  static Clips* c = [] {
    auto* c = new Clips;
    const auto& d = c->dir.path();
    c->sine = lavfi_clip(d, "sine.wav", stereo("0.5*sin(2*PI*440*t)", ":s=48000:d=2"));
    // Beside the 440 Hz sine it beats 60 times a second: two chunks of the sum always peak
    // near 1, whatever the two clips' offset (two copies of one sine can cancel to 0.5).
    c->other = lavfi_clip(d, "other.wav", stereo("0.5*sin(2*PI*500*t)", ":s=48000:d=2"));
    c->full = lavfi_clip(d, "full.wav", stereo("sin(2*PI*220*t)", ":s=48000:d=2"));
    c->silent = lavfi_clip(d, "silent.wav", "anullsrc=r=48000:cl=stereo,atrim=duration=2");
    // Quiet for half a second, then loud: tells where a loop restarts.
    c->step = lavfi_clip(d, "step.wav", stereo("if(lt(t\\,0.5)\\,0.25\\,0.75)*sin(2*PI*440*t)", ":s=48000:d=1"));
    c->junk = (d / "junk.wav").string();
    std::ofstream(c->junk) << std::string(4096, '\x5a') << "random bytes, not a wave file";
    return c;
  }();
  return *c;
}

struct AudioOut {
  EventLog events;
  std::shared_ptr<vorn::ClipVolumes> volumes = std::make_shared<vorn::ClipVolumes>();
  KvqOutputSpec spec{.name = unique_name("a") + " Audio", .audio_only = true};
  Clock::time_point created = Clock::now();
  std::shared_ptr<KvqOutputHandle> h = create_kvq_sender(spec, events.app(), volumes);
  ~AudioOut() { close_output(h, volumes); }

  void send(KvqCommand c) { send_kvq_command_blocking(*h, std::move(c)); }
  void play(const std::string& id, const std::string& path, PlayRequest r = {}) {
    r.id = id;
    r.path = path;
    send(KvqCommand::Play{r});
  }
  void mix(const std::string& id, const std::string& path, MixRequest r = {}) {
    r.id = id;
    r.path = path;
    send(KvqCommand::Mix{r});
  }
  // A receiver on UDP for `secs`, registered before this returns.
  std::unique_ptr<kvqtest::Child> listen(double secs) {
    auto rx = probe({"recv", "--name", spec.name, "--duration", std::to_string(secs)});
    EXPECT_TRUE(rx->wait_json("stream_info", 3s));
    EXPECT_TRUE(wait_receivers(*h, 1));
    return rx;
  }
  size_t loud_levels(double above = 0.0) {
    size_t n = 0;
    for (auto& e : events.named("kvq-audio-level")) n += e.payload.get<double>() > above;
    return n;
  }
};

}  // namespace

TEST(AudioOutput, APlayedSineIsSentOnDriftFreeTicksAndEndsOnce) {
  auto& c = clips();
  AudioOut o;
  auto rx = o.listen(2.6);
  o.play("sine", c.sine);
  ASSERT_TRUE(o.events.wait("kvq-clip-ended", 1, 4s));
  rx->wait_exit(4s);

  auto chunks = probe_lines(*rx, "audio");
  ASSERT_GE(chunks.size(), 65u);
  size_t loud = 0, first_loud = chunks.size(), last_loud = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    auto& j = chunks[i];
    EXPECT_EQ(j["floats"], 3200);
    EXPECT_LE(j["peak"].get<double>(), 0.5001);
    if (j["peak"].get<double>() > 0.1) {
      ++loud;
      first_loud = std::min(first_loud, i);
      last_loud = i;
    }
    if (i == 0) continue;
    EXPECT_EQ(j["pts"].get<uint64_t>() - chunks[i - 1]["pts"].get<uint64_t>(), 33'333'333u) << i;
    EXPECT_EQ(j["seq"].get<uint64_t>(), chunks[i - 1]["seq"].get<uint64_t>() + 1) << i;
  }
  EXPECT_NEAR(static_cast<double>(loud), 60.0, 1.0);
  EXPECT_EQ(last_loud - first_loud + 1, loud);  // no gap inside the clip
  ASSERT_GT(chunks.size(), last_loud + 2);
  for (size_t i = last_loud + 1; i < chunks.size(); ++i) EXPECT_EQ(chunks[i]["peak"], 0.0) << i;

  auto ended = o.events.named("kvq-clip-ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].payload, "sine");
  auto levels = o.events.named("kvq-audio-level");
  ASSERT_GE(levels.size(), 2u);
  for (size_t i = 0; i + 1 < levels.size(); ++i) EXPECT_GT(levels[i].payload.get<double>(), 0.0) << i;
  EXPECT_EQ(levels.back().payload.get<double>(), 0.0);
  EXPECT_LE(levels.back().at, ended[0].at);
}

TEST(AudioOutput, APlayAndTwoMixesAtFullScaleNeverLeaveTheUnitRange) {
  auto& c = clips();
  AudioOut o;
  auto rx = o.listen(1.5);
  o.play("p", c.full);
  o.mix("m1", c.full);
  o.mix("m2", c.full);
  rx->wait_exit(4s);
  size_t loud = 0;
  for (auto& j : probe_lines(*rx, "audio")) {
    EXPECT_LE(j["peak"].get<double>(), 1.0);
    EXPECT_GE(j["min"].get<double>(), -1.0);
    loud += j["peak"].get<double>() > 0.9;
  }
  EXPECT_GE(loud, 20u);
}

TEST(AudioOutput, OneIdIsHeardOnceAndMixedClipsEndSilently) {
  auto& c = clips();
  AudioOut o;
  auto rx = o.listen(3.4);
  o.mix("m", c.sine);  // not cached yet: streamed
  std::this_thread::sleep_for(400ms);  // its decode has filled the cache meanwhile
  const auto restarted = Clock::now();
  o.mix("m", c.sine);  // cached: replaces the stream, from the start again
  o.mix("m", c.sine);  // and restarts that one
  std::this_thread::sleep_for(300ms);
  const auto second = Clock::now();
  o.mix("k", c.other);  // a second id does add up
  // Both are heard within a few level ticks; a slow build may take longer to start the mix.
  std::this_thread::sleep_for(150ms);
  for (auto deadline = Clock::now() + 1s; Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    bool heard = false;
    for (auto& e : o.events.named("kvq-audio-level")) heard |= e.at > second + 50ms && e.payload.get<double>() > 0.9;
    if (heard) break;
  }
  o.send(KvqCommand::StopMix{"k"});
  const auto stopped = Clock::now();
  rx->wait_exit(5s);

  for (auto& j : probe_lines(*rx, "audio")) EXPECT_LE(j["peak"].get<double>(), 1.0);
  std::optional<Clock::time_point> last_loud;
  double single = 0.0, doubled = 0.0;
  for (auto& e : o.events.named("kvq-audio-level")) {
    const double v = e.payload.get<double>();
    if (e.at > restarted + 50ms && e.at < second) single = std::max(single, v);
    if (e.at > second + 50ms && e.at < stopped) doubled = std::max(doubled, v);
    if (e.at > stopped + 150ms) {
      EXPECT_LE(v, 0.5001);
    }
    if (v > 0.1) last_loud = e.at;
  }
  EXPECT_NEAR(single, 0.5, 0.001);  // one copy, not two
  EXPECT_GT(doubled, 0.9);
  ASSERT_TRUE(last_loud);
  // Heard to its end from the second start, 2 s after it. Without the restart it would end
  // 0.4 s sooner; a restart queued behind the first run would end 2 s later. How long a busy
  // machine takes to start the mix and report its levels only makes it later.
  const double heard = std::chrono::duration<double>(*last_loud - restarted).count();
  EXPECT_GT(heard, 1.85);
  EXPECT_LT(heard, 2.0 + test_support::scaled(0.5));
  EXPECT_TRUE(o.events.named("kvq-clip-ended").empty());
}

TEST(AudioOutput, LoopsRestartAtTheInPointUntilTheOverrideEndsThem) {
  auto& c = clips();
  AudioOut o;
  auto rx = o.listen(2.5);
  PlayRequest r{.end_secs = 0.6, .in_secs = 0.5, .loop_enabled = true};
  o.play("step", c.step, r);
  std::this_thread::sleep_for(1200ms);  // the first run and several 0.1 s loops
  EXPECT_TRUE(o.events.named("kvq-clip-ended").empty());
  kvq_set_loop_override(*o.h->loop_overrides, "step", false);
  ASSERT_TRUE(o.events.wait("kvq-clip-ended", 1, 1s));
  rx->wait_exit(4s);

  std::vector<double> peaks;
  for (auto& j : probe_lines(*rx, "audio"))
    if (j["peak"].get<double>() > 0.1) peaks.push_back(j["peak"].get<double>());
  ASSERT_GE(peaks.size(), 30u);
  // 15 quiet chunks of the first half second, then loud ones only: the loops start at 0.5 s.
  size_t quiet = 0;
  while (quiet < peaks.size() && peaks[quiet] < 0.3) ++quiet;
  EXPECT_NEAR(static_cast<double>(quiet), 15.0, 1.0);
  for (size_t i = quiet; i < peaks.size(); ++i) EXPECT_GT(peaks[i], 0.7) << i;
  EXPECT_EQ(o.events.named("kvq-clip-ended").size(), 1u);
}

TEST(AudioOutput, WithNobodyListeningOnlyTheRingBeatsUntilAPlayStartsOnTheClock) {
  auto& c = clips();
  AudioOut o;
  kvqtest::RingView ring(vorn::kvq::shm_region_name(o.spec.name));
  ASSERT_TRUE(ring.ok());
  const uint32_t written = ring.u32(32);
  std::vector<Clock::time_point> beats;
  uint64_t last = ring.u64(40);
  const auto end = Clock::now() + 1300ms;
  while (Clock::now() < end) {
    EXPECT_EQ(ring.u32(32), written) << "a slot was written while quiet";
    if (ring.u64(40) != last) beats.push_back(Clock::now());
    last = ring.u64(40);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(beats.size(), 2u);
  for (size_t i = 1; i < beats.size(); ++i) {
    EXPECT_GT(beats[i] - beats[i - 1], 400ms);
    EXPECT_LT(beats[i] - beats[i - 1], 650ms);
  }

  o.play("sine", c.sine);
  const auto sent = Clock::now();
  while (ring.u32(32) == written && Clock::now() < sent + 1s) std::this_thread::sleep_for(1ms);
  EXPECT_LT(Clock::now() - sent, 100ms);
  ASSERT_GT(ring.u32(32), written);
  const uint64_t pts = vorn::kvq::get_u64(ring.slot((ring.u32(32) - 1) % vorn::kvq::kShmSlots));
  const double clock_s = std::chrono::duration<double>(Clock::now() - o.created).count();
  // The output's clock starts when its thread does, a moment after `created`: under
  // ThreadSanitizer that moment alone was seen at 190 ms.
  EXPECT_NEAR(static_cast<double>(pts) / 1e9, clock_s, 0.1 * test_support::kPacerScale);
}

TEST(AudioOutput, AStopQueuedBehindAPlayWins) {
  auto& c = clips();
  AudioOut o;
  o.mix("bed", c.full, MixRequest{.loop_enabled = true});
  ASSERT_TRUE(o.events.wait("kvq-audio-level", 1, 2s));
  // The output is held inside a tick (at the bed's volume) while both messages queue.
  o.volumes->with([&](auto&) {
    std::this_thread::sleep_for(80ms);
    o.play("sine", c.sine, PlayRequest{.end_secs = 0.2});
    o.send(KvqCommand::Stop{});
  });
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(o.events.named("kvq-clip-ended").empty()) << "the clip never started";
  const auto levels = o.events.named("kvq-audio-level");
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels.back().payload, 0.0) << "the bed went with the stop";
  const size_t loud = o.loud_levels(0.1);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(o.loud_levels(0.1), loud) << "silence after the stop";
}

TEST(AudioOutput, AMixOutPointOrPauseQueuedBehindAPlayActsOnIt) {
  auto& c = clips();
  struct Row {
    const char* what;
    std::function<void(AudioOut&)> behind_the_play;
    std::function<void(AudioOut&)> check;
  };
  const Row rows[] = {
      {"an out point: the clip ends there", [](AudioOut& o) { o.send(KvqCommand::SetEnd{0.1}); },
       [](AudioOut& o) {
         ASSERT_TRUE(o.events.wait("kvq-clip-ended", 1, 2s));
         EXPECT_NEAR(static_cast<double>(o.loud_levels(0.1)), 3.0, 1.0);
       }},
      {"a mix: it is heard with the clip", [&](AudioOut& o) { o.mix("full", c.full); },
       [](AudioOut& o) {
         bool heard = false;
         for (auto until = Clock::now() + 2s; !heard && Clock::now() < until; std::this_thread::sleep_for(10ms))
           heard = o.loud_levels(0.9) > 0;
         EXPECT_TRUE(heard);
       }},
      {"a pause: not a chunk of the clip goes out", [](AudioOut& o) { o.send(KvqCommand::Pause{}); },
       [](AudioOut& o) {
         ASSERT_TRUE(o.events.wait("kvq-audio-level", 1, 2s));
         EXPECT_EQ(o.events.named("kvq-audio-level")[0].payload, 0.0);
         EXPECT_EQ(o.loud_levels(), 0u);
       }},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    AudioOut o;
    o.mix("bed", c.silent, MixRequest{.loop_enabled = true});
    std::this_thread::sleep_for(200ms);
    // The output is held inside a tick (at the bed's volume) while both messages queue.
    o.volumes->with([&](auto&) {
      std::this_thread::sleep_for(80ms);
      o.play("sine", c.sine);
      row.behind_the_play(o);
    });
    row.check(o);
  }
}

TEST(AudioOutput, CommandsWithNothingPlayingAndAnUndecodableClip) {
  auto& c = clips();
  AudioOut o;
  o.send(KvqCommand::Reconfigure{});
  o.send(KvqCommand::Pause{});
  o.send(KvqCommand::Stop{});
  o.send(KvqCommand::SetEnd{1.0});
  ASSERT_TRUE(o.events.wait("kvq-audio-level", 2, 1s));
  std::this_thread::sleep_for(100ms);
  auto all = o.events.all();
  ASSERT_EQ(all.size(), 2u);
  for (auto& e : all) {
    EXPECT_EQ(e.name, "kvq-audio-level");
    EXPECT_EQ(e.payload.get<double>(), 0.0);
  }

  auto rx = o.listen(1.0);
  o.play("junk", c.junk);
  ASSERT_TRUE(o.events.wait("kvq-clip-ended", 1, 3s));
  rx->wait_exit(3s);
  EXPECT_EQ(o.events.named("kvq-clip-ended").size(), 1u);
  EXPECT_EQ(o.events.named("kvq-clip-ended")[0].payload, "junk");
  EXPECT_EQ(o.loud_levels(), 0u);
  auto chunks = probe_lines(*rx, "audio");
  EXPECT_GE(chunks.size(), 10u);
  for (auto& j : chunks) EXPECT_EQ(j["peak"], 0.0);
}

TEST(AudioOutputSlow, TenSecondsOfALoopingClipAreThreeHundredChunks) {
  auto& c = clips();
  AudioOut o;
  auto rx = o.listen(11.5);
  o.play("loop", c.sine, PlayRequest{.loop_enabled = true});
  rx->wait_exit(14s);
  auto chunks = probe_lines(*rx, "audio");
  ASSERT_GE(chunks.size(), 320u);
  // A ten-second window of arrivals, from a chunk well after the start.
  const uint64_t from = chunks[10]["first_rx_ns"].get<uint64_t>() + 16'000'000;
  size_t in_window = 0;
  for (auto& j : chunks) {
    const uint64_t t = j["first_rx_ns"].get<uint64_t>();
    in_window += t >= from && t < from + 10'000'000'000ull;
  }
  EXPECT_NEAR(static_cast<double>(in_window), 300.0, 1.0);
  EXPECT_TRUE(o.events.named("kvq-clip-ended").empty());
}
