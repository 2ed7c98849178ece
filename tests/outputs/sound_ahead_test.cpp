// AheadClips whose sound is read well ahead of their pictures, on the real video output (raw and
// H.264) with kvq-probe receiving: they start, every run of a loop included, with the whole
// sound in step with the pictures; files far out of step still start and stop at once.
#include <cstdlib>

#include <fmt/format.h>

#include "output_fixture.h"
#include "raw_clips.h"
#include "support/log_capture.h"
#include "support/sanitizer_time.h"
#include "support/testhost.h"

using namespace outtest;

namespace {

constexpr uint64_t kAheadInterval = 33'333'333;
constexpr uint32_t kAheadW = 128, kAheadH = 96;
// An instrumented build on a loaded machine may deliver a picture too late to show: the pass
// may skip that many frame slots there and still count as one. The optimised build allows none.
constexpr uint64_t kMaxStep = test_support::kTimeScale > 1.0 ? 4 : 1;
constexpr double kFrameSlack = test_support::kTimeScale > 1.0 ? 12.0 : 1.0;
constexpr size_t kMinPass = test_support::kTimeScale > 1.0 ? 77 : 80;

struct AheadClips {
  vorn::testing::TempDir dir;
  std::string interleaved;  // 3 s, about 0.9 s of sound packets before the first picture
  std::string late2;        // first picture at 2 s (1 s of pictures), sound from 0 to 3 s
  std::string late10;       // first picture at 10 s, sound from 0 to 11 s
};

// Pictures that change every frame (none black), a tone that starts at `onset` seconds.
std::string sources(double picture_offset, double picture_secs, double onset, double sound_secs) {
  return fmt::format(
      "-itsoffset {} -f lavfi -i \"nullsrc=s={}x{}:r=30:d={},geq=lum='40+mod(N\\,200)':cb=128:cr=128\" "
      "-f lavfi -i \"aevalsrc='if(gte(t\\,{})\\,0.5*sin(2*PI*440*t)\\,0)':s=48000:d={}\" "
      "-c:v libx264 -pix_fmt yuv420p -c:a aac -fps_mode passthrough",
      picture_offset, kAheadW, kAheadH, picture_secs, onset, sound_secs);
}

const AheadClips& ahead_clips() {
  static AheadClips* c = [] {
    auto* c = new AheadClips;
    const std::string d = c->dir.path().string();
    c->interleaved = d + "/interleaved.mp4";
    c->late2 = d + "/late2.mp4";
    c->late10 = d + "/late10.mp4";
    // The muxer writes a second of each stream at a time, sound first.
    make_clip(sources(0, 3, 1.0, 3) + " -chunk_duration 1000000", c->interleaved);
    make_clip(sources(2, 1, 2.5, 3), c->late2);
    make_clip(sources(10, 1, 10.5, 11), c->late10);
    return c;
  }();
  return *c;
}

struct VideoOutput {
  EventLog events;
  std::shared_ptr<vorn::ClipVolumes> volumes = std::make_shared<vorn::ClipVolumes>();
  KvqOutputSpec spec;
  std::shared_ptr<KvqOutputHandle> h;
  std::unique_ptr<kvqtest::Child> rx;

  VideoOutput(uint8_t codec, double listen_secs)
      : spec{.name = unique_name("ahead"), .width = kAheadW, .height = kAheadH, .codec = vorn::kvq::Codec{codec}, .bitrate_kbps = 1000,
             .gop_size = 30, .fec_n = 1},
        h(create_kvq_sender(spec, events.app(), volumes)) {
    rx = probe({"recv", "--name", spec.name, "--duration", fmt::format("{:.1f}", listen_secs)});
    EXPECT_TRUE(rx->wait_json("stream_info", 3s));
    EXPECT_TRUE(wait_receivers(*h, 1));
  }
  ~VideoOutput() {
    rx.reset();
    close_output(h, volumes);
  }
  void send(KvqCommand c) { send_kvq_command_blocking(*h, std::move(c)); }
};

// One pass of a clip as the receiver saw it: its pictures on one unbroken frame grid (idle
// pictures are not on it) and the sound chunks of the same slots. A loop goes round on the
// same grid: its passes are told apart by their length.
constexpr size_t kPassFrames = 90;

struct ClipPass {
  std::vector<nlohmann::json> frames;
  std::vector<nlohmann::json> audio;
};

std::vector<ClipPass> runs_of(kvqtest::Child& rx, size_t min_frames) {
  std::vector<nlohmann::json> frames, audio;
  for (auto& j : rx.json_lines("frame"))
    if (!j["black"].get<bool>()) frames.push_back(j);
  audio = rx.json_lines("audio");
  std::vector<ClipPass> runs;
  size_t i = 0;
  while (i < frames.size()) {
    size_t j = i + 1;
    while (j < frames.size() && j - i < kPassFrames) {
      const uint64_t step = frames[j]["pts"].get<uint64_t>() - frames[j - 1]["pts"].get<uint64_t>();
      if (step % kAheadInterval != 0 || step == 0 || step / kAheadInterval > kMaxStep) break;
      ++j;
    }
    if (j - i >= min_frames) {
      ClipPass r;
      r.frames.assign(frames.begin() + static_cast<std::ptrdiff_t>(i), frames.begin() + static_cast<std::ptrdiff_t>(j));
      const uint64_t base = r.frames.front()["pts"].get<uint64_t>();
      for (auto& a : audio) {
        const uint64_t pts = a["pts"].get<uint64_t>();
        if (pts >= base && (pts - base) % kAheadInterval == 0 && (pts - base) / kAheadInterval < kPassFrames)
          r.audio.push_back(a);
      }
      runs.push_back(std::move(r));
    }
    i = j;
  }
  return runs;
}

struct Case {
  const char* name;
  uint8_t codec;
  bool late2;  // else the interleaved clip
  bool loop;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SoundAhead : public ::testing::TestWithParam<Case> {};

TEST_P(SoundAhead, TheClipStartsWithItsWholeSoundInStepOnEveryRun) {
  const Case& k = GetParam();
  const auto& c = ahead_clips();
  const std::string path = k.late2 ? c.late2 : c.interleaved;
  const size_t runs_wanted = k.loop ? 2 : 1;
  vorn::testing::LogCapture log({"vorn_ziru::kvq", "vorn_ziru::av"});
  // Listening into the pass after the last one checked, which shows that one complete.
  VideoOutput o(k.codec, 3.0 * (runs_wanted + 1) + 1.0);
  PlayRequest req = request("ahead", path);
  req.loop_enabled = k.loop;
  o.send(KvqCommand::Play{req});

  std::vector<ClipPass> runs;
  for (auto until = Clock::now() + std::chrono::seconds(4 * runs_wanted + 6); Clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    runs = runs_of(*o.rx, kMinPass);
    // A run is complete once the next has begun or the clip has been reported.
    if (runs.size() > runs_wanted || (runs.size() == runs_wanted && o.events.named("kvq-clip-ended").size() == 1))
      break;
  }
  // The end is reported once the last chunk is sent, which the receiver may not have printed
  // yet: its lines are read again until the last run's last chunk is there.
  auto last_chunk = [&] {
    const ClipPass& r = runs[runs_wanted - 1];
    if (r.frames.empty() || r.audio.empty()) return uint64_t{0};
    return (r.audio.back()["pts"].get<uint64_t>() - r.frames.front()["pts"].get<uint64_t>()) / kAheadInterval;
  };
  for (auto until = Clock::now() + 2s; runs.size() >= runs_wanted && last_chunk() < 89 && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    runs = runs_of(*o.rx, kMinPass);
  }
  o.send(KvqCommand::Stop{});
  ASSERT_GE(runs.size(), runs_wanted) << o.rx->json_lines("frame").size() << " frames" << fmt::format("{}", fmt::join(log.lines(), "\n"));

  for (size_t r = 0; r < runs_wanted; ++r) {
    SCOPED_TRACE(fmt::format("run {}", r));
    const ClipPass& run = runs[r];
    // 3 s of pictures: with a late first picture it stands from the first sound on.
    EXPECT_NEAR(static_cast<double>(run.frames.size()), 90.0, kFrameSlack);
    if (k.late2 && k.codec == 0) {
      // The first picture stands for its first 61 slots; the next one shown differs.
      const uint64_t first = run.frames.front()["pts"].get<uint64_t>();
      bool moved = false;
      for (const auto& f : run.frames) {
        const uint64_t slot = (f["pts"].get<uint64_t>() - first) / kAheadInterval;
        if (slot <= 60) {
          EXPECT_EQ(f["fnv64"], run.frames[0]["fnv64"]) << slot;
        } else {
          EXPECT_NE(f["fnv64"], run.frames[0]["fnv64"]) << slot;
          moved = true;
          break;
        }
      }
      EXPECT_TRUE(moved);
    }
    // The sound from its first chunk on the frames' clock, every chunk in its place (the
    // sender numbers them: none skipped or repeated), the tone on the frame of its time. A
    // datagram the link loses leaves a hole, not a shift.
    const uint64_t base = run.frames.front()["pts"].get<uint64_t>();
    ASSERT_FALSE(run.audio.empty());
    EXPECT_EQ(run.audio.front()["pts"].get<uint64_t>(), base);
    const uint64_t seq0 = run.audio.front()["seq"].get<uint64_t>();
    size_t onset = 0;
    for (const auto& a : run.audio) {
      const uint64_t j = (a["pts"].get<uint64_t>() - base) / kAheadInterval;
      EXPECT_EQ(a["seq"].get<uint64_t>() - seq0, j);
      if (onset == 0 && a["peak"].get<double>() > 0.25) onset = j;
    }
    EXPECT_GE((run.audio.back()["pts"].get<uint64_t>() - base) / kAheadInterval, 88u);
    EXPECT_GE(run.audio.size(), 80u);
    EXPECT_EQ(onset, k.late2 ? 75u : 30u);
  }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, SoundAhead,
                         ::testing::Values(Case{"RawInterleavedLooping", 0, false, true},
                                           Case{"RawLateFirstPicture", 0, true, false},
                                           Case{"EncodedInterleaved", 1, false, false},
                                           Case{"EncodedLateFirstPictureLooping", 1, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sound ten seconds before the first picture: the clip is on air at once and a Stop ends
// it at once, on both paths.
TEST(SoundFarAhead, StartsAtOnceAndStopsAtOnce) {
  const auto& c = ahead_clips();
  for (uint8_t codec : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(fmt::format("codec {}", codec));
    VideoOutput o(codec, 6.0);
    o.send(KvqCommand::Play{request("far", c.late10)});
    bool started = false;
    for (auto until = Clock::now() + 4s; !started && Clock::now() < until; std::this_thread::sleep_for(10ms))
      started = !runs_of(*o.rx, 10).empty();
    ASSERT_TRUE(started);
    const size_t levels = o.events.named("kvq-audio-level").size();
    const auto stop_at = Clock::now();
    o.send(KvqCommand::Stop{});
    ASSERT_TRUE(o.events.wait("kvq-audio-level", levels + 1, 2s));
    // One frame interval when the machine is quiet; generous for a loaded one.
    EXPECT_LT(o.events.named("kvq-audio-level").back().at - stop_at, 500ms);
    EXPECT_TRUE(o.events.named("kvq-clip-ended").empty());
  }
}

}  // namespace
