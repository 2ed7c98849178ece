// What a receiver sees of a clip's timing on the kvq video output, raw and H.264, with
// kvq-probe receiving (encoded units decoded by ffmpeg): the sound beside its pictures for
// files whose streams start apart or carry a codec's delay, trims to the frame, loops that
// go round on the frame grid with their sound unbroken, and black at once on stop and end.
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "playout_rig.h"
#include "support/sanitizer_time.h"
#include "timing_readback.h"

using namespace outtest;

namespace {

constexpr uint64_t kInterval = 33'333'333;
constexpr double kSyncMs = 5.0;
// The scheduling slack of a loaded machine on top of one frame interval.
const auto kBlackSlack = std::chrono::milliseconds(static_cast<int64_t>(40 * test_support::kTimeScale));

class SoundBesidePicture : public ::testing::TestWithParam<SyncCase> {};

// Each flash and its beep reach the receiver at the same instant, as ffmpeg's own playback
// lines them up: by their timestamps from one start, whatever the streams' own starts and
// the sound codec's delay.
TEST_P(SoundBesidePicture, WithinFiveMillisecondsAtTheReceiver) {
  const SyncCase& k = GetParam();
  const std::string path = timing_clips().*(k.clip);
  TimedOutput o(k.codec, test_support::scaled(5.0) + 1.0);
  o.send(KvqCommand::Play{request("sync", path)});
  ASSERT_TRUE(o.events.wait("kvq-clip-ended", 1, std::chrono::milliseconds(static_cast<int64_t>(test_support::scaled(8.0) * 1000))));
  o.send(KvqCommand::Stop{});
  auto c = o.finish();
  const auto flashes = flash_onsets(c);
  const auto beeps = beep_onsets(c);
  ASSERT_EQ(flashes.size(), k.flashes) << path;
  ASSERT_EQ(beeps.size(), k.flashes) << path;
  const double worst = worst_sync_ms(flashes, beeps, k.as_ffmpeg_plays ? ffmpeg_lineup_ms(path) : 0.0);
  EXPECT_LE(worst, kSyncMs) << path;
  RecordProperty("worst_sync_ms", fmt::format("{:.2f}", worst));
}

INSTANTIATE_TEST_SUITE_P(Files, SoundBesidePicture, ::testing::ValuesIn(sync_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A variable-rate file is put on the output's grid by its timestamps (its 10/1 half's
// pictures each stand three slots at 30/1): it plays for its 4 s, in sync all through.
TEST(VariableFrameRate, PlaysForItsDurationInSync) {
  for (uint8_t codec : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(fmt::format("codec {}", codec));
    TimedOutput o(codec, test_support::scaled(6.0) + 1.0);
    PlayRequest r = request("vfr", timing_clips().vfr);
    r.frame_rate = vorn::engine::FrameRate{30, 1};
    o.send(KvqCommand::Play{r});
    ASSERT_TRUE(o.events.wait("kvq-clip-ended", 1, std::chrono::milliseconds(static_cast<int64_t>(test_support::scaled(9.0) * 1000))));
    o.send(KvqCommand::Stop{});
    auto c = o.finish();
    const auto flashes = flash_onsets(c);
    const auto beeps = beep_onsets(c);
    ASSERT_EQ(flashes.size(), 4u);
    ASSERT_EQ(beeps.size(), 4u);
    EXPECT_LE(worst_sync_ms(flashes, beeps), kSyncMs);
    // The flashes keep their times: three seconds from the first to the last.
    EXPECT_NEAR(static_cast<double>(flashes.back() - flashes.front()) / 1e9, 3.0, 0.001);
  }
}

struct TrimCase {
  const char* name;
  std::string TimingClips::*clip;
  uint8_t codec;
  double in, out;  // none: -1
  int first, last;  // frame indices on air in each pass
};

void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

class LoopedTrim : public ::testing::TestWithParam<TrimCase> {};

// Three passes of a looping clip: every picture the receiver gets is the source frame of
// its slot on one unbroken grid, from the frame displayed at the in point to the one before
// the out point; the sound runs on chunk after chunk; no bye until the stop.
TEST_P(LoopedTrim, EveryPassIsFrameAccurateOnOneGrid) {
  const TrimCase& k = GetParam();
  const int pass = k.last - k.first + 1;
  const double pass_secs = pass / 30.0;
  TimedOutput o(k.codec, test_support::scaled(1.5) + 3.5 * pass_secs + 1.0);
  PlayRequest r = request("trim", timing_clips().*(k.clip));
  r.loop_enabled = true;
  if (k.in >= 0) r.start_secs = r.in_secs = k.in;
  if (k.out >= 0) r.end_secs = k.out;
  o.send(KvqCommand::Play{r});
  // Until three passes are on air (the probe prints as it receives).
  const auto patience = std::chrono::milliseconds(static_cast<int64_t>((test_support::scaled(1.5) + 3.5 * pass_secs) * 1000));
  for (auto until = Clock::now() + patience; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    if (probe_lines(*o.rx, "frame").size() >= static_cast<size_t>(3 * pass + 10)) break;
  }
  o.send(KvqCommand::Stop{});
  auto c = o.finish();
  ASSERT_TRUE(c.byes.size() <= 1u);
  const LoopSteps s = loop_steps(c, k.first, k.last);
  ASSERT_GT(s.pictures, 0u) << s.first_fault;
  ASSERT_EQ(s.off_grid, 0u) << s.first_fault;
  EXPECT_EQ(s.not_their_slot, 0u) << s.first_fault;
  EXPECT_GE(s.passes, 3u);
  EXPECT_GE(s.pictures, static_cast<size_t>(2 * pass));
  // What the receiver saw: the longest step between two pictures it got (one interval, but
  // for a datagram the loopback lost) and the pictures not their slot's (repeated or missing).
  RecordProperty("longest_step_ms", fmt::format("{:.1f}", static_cast<double>(s.longest_step_ns) / 1e6));
  RecordProperty("pictures_not_their_slots", std::to_string(s.not_their_slot));
  RecordProperty("passes", std::to_string(s.passes));

  // The sound: every chunk one chunk after the one before it, across every joint.
  EXPECT_EQ(s.sound_faults, 0u) << s.first_fault;
  EXPECT_GE(s.chunks, static_cast<size_t>(2 * pass));
  RecordProperty("sound_chunks_in_step", std::to_string(s.chunks - s.sound_faults));
}

INSTANTIATE_TEST_SUITE_P(
    Clips, LoopedTrim,
    ::testing::Values(TrimCase{"WholeClipRaw", &TimingClips::numbered, 0, -1, -1, 0, 89},
                      TrimCase{"WholeClipEncoded", &TimingClips::numbered, 1, -1, -1, 0, 89},
                      TrimCase{"InOneOutTwoLongGopRaw", &TimingClips::numbered, 0, 1.0, 2.0, 30, 59},
                      TrimCase{"InOneOutTwoLongGopEncoded", &TimingClips::numbered, 1, 1.0, 2.0, 30, 59},
                      TrimCase{"KeyframeOnTheInPointRaw", &TimingClips::numbered_gop7, 0, 0.7, 1.4, 21, 41},
                      TrimCase{"KeyframeOnTheInPointEncoded", &TimingClips::numbered_gop7, 1, 0.7, 1.4, 21, 41}),
    [](const auto& info) { return std::string(info.param.name); });

// Stop, and a clip's end, take the receiver to black within a frame interval; nothing of
// the clip follows the black.
TEST(BlackAtOnce, OnStopAndAtTheEndOnBothPaths) {
  for (uint8_t codec : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(fmt::format("codec {}", codec));
    TimedOutput o(codec, test_support::scaled(2.5) + 2.0);
    // The stop, a second into a clip.
    o.send(KvqCommand::Play{request("stopped", timing_clips().numbered)});
    for (auto until = Clock::now() + test_support::scaled(3.0) * 1s; Clock::now() < until; std::this_thread::sleep_for(10ms))
      if (probe_lines(*o.rx, "frame").size() >= 30) break;
    const uint64_t stop_ns = realtime_ns();
    o.send(KvqCommand::Stop{});
    std::this_thread::sleep_for(300ms);
    // The end: a clip of a quarter second.
    PlayRequest short_clip = request("ended", timing_clips().numbered);
    short_clip.end_secs = 0.25;
    o.send(KvqCommand::Play{short_clip});
    ASSERT_TRUE(o.events.wait("kvq-clip-ended", 1, 5s));
    auto c = o.finish();

    auto black = first_black_after(c, stop_ns);
    ASSERT_TRUE(black);
    const uint64_t stop_to_black = c.frames[*black]["first_rx_ns"].get<uint64_t>() - stop_ns;
    EXPECT_LE(std::chrono::nanoseconds(stop_to_black), std::chrono::nanoseconds(kInterval) + kBlackSlack);
    RecordProperty(fmt::format("stop_to_black_ms_codec{}", codec), fmt::format("{:.1f}", static_cast<double>(stop_to_black) / 1e6));

    // The short clip: its last picture (index 7), then black one interval later at most.
    size_t last = c.frames.size();
    for (size_t i = *black; i < c.frames.size(); ++i)
      if (c.lumas[i] >= 30.0) last = i;
    ASSERT_LT(last, c.frames.size());
    EXPECT_EQ(numbered_index(c.lumas[last]), 7);
    ASSERT_LT(last + 1, c.frames.size());
    EXPECT_LT(c.lumas[last + 1], 17.0);
    const uint64_t end_to_black =
        c.frames[last + 1]["first_rx_ns"].get<uint64_t>() - c.frames[last]["first_rx_ns"].get<uint64_t>();
    EXPECT_LE(std::chrono::nanoseconds(end_to_black), std::chrono::nanoseconds(kInterval) + kBlackSlack);
    RecordProperty(fmt::format("last_picture_to_black_ms_codec{}", codec), fmt::format("{:.1f}", static_cast<double>(end_to_black) / 1e6));
    // Nothing queued goes out after the stop: at most the picture already on the wire.
    size_t after_stop = 0;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      const uint64_t rx = c.frames[i]["first_rx_ns"].get<uint64_t>();
      after_stop += rx >= stop_ns && rx < stop_ns + 250'000'000ull && c.lumas[i] >= 30.0;
    }
    EXPECT_LE(after_stop, 1u);
  }
}

// A receiver that joins an idle encoded stream is given black it can decode from.
TEST(BlackAtOnce, AReceiverJoiningAnIdleEncodedStreamGetsABlackKeyframe) {
  TimedOutput o(1, 1.0);
  auto c = o.finish();
  ASSERT_GE(c.frames.size(), 5u);
  for (size_t i = 0; i < c.frames.size(); ++i) {
    EXPECT_EQ(c.frames[i]["kind"], 1) << i;
    EXPECT_LT(c.lumas[i], 17.0) << i;
  }
}

}  // namespace
