// The audio output's mixer and limiter, driven tick by tick with the real audio cache and
// channels that the test feeds in place of decode threads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "outputs/audio_mix.h"

namespace {

namespace engine = vorn::engine;
using vorn::ClipVolumes;
using vorn::Sender;
using namespace vorn::outputs;

// The gain is passed by reference and carries over from one call to the next, as it must between
// chunks. The first sample gives 2.0 x 1.0 = 2.0, so it is clamped to 1 and the gain becomes 1 /
// 2.0.
TEST(AudioLimiter, ClampsAndRecoversExactly) {
  float gain = 1.0f;
  std::vector<float> s = {2.0f};
  apply_limiter(s, gain);
  EXPECT_EQ(s[0], 1.0f);
  EXPECT_EQ(gain, 0.5f);
  s = {2.0f};
  apply_limiter(s, gain);  // 0.5 x 2.0 = 1.0 is not above 1: the gain climbs
  EXPECT_EQ(s[0], 1.0f);
  EXPECT_EQ(gain, 0.5f * 1.0004f);
  const float g1 = gain;
  s = {2.0f};
  apply_limiter(s, gain);
  EXPECT_EQ(s[0], 1.0f);
  // The gain was 0.5002, so the scaled sample is 1.0004, just above 1. The new gain is the
  // reciprocal of that scaled value, about 0.9996, and not of the raw 2.0.
  EXPECT_EQ(gain, 1.0f / (2.0f * g1));

  gain = 0.5f;
  std::vector<float> neg = {-8.0f, std::numeric_limits<float>::quiet_NaN()};
  apply_limiter(neg, gain);
  // -8.0 x 0.5 = -4.0 is clamped with its sign kept. The NaN after it passes through, yet the
  // level of this chunk is 0 and not NaN.
  EXPECT_EQ(neg[0], -1.0f);
  EXPECT_TRUE(std::isnan(neg[1]));
  EXPECT_EQ(chunk_level(neg), 0.0f);

  // At a factor of 1.0004 per sample, the climb from 0.01 to 1 takes about 11,500 samples. The
  // rest of the tone shows that the gain stops at exactly 1.
  std::vector<float> tone(48000, 0.5f);  // a long quiet tone brings the gain back to 1
  gain = 0.01f;
  apply_limiter(tone, gain);
  EXPECT_EQ(gain, 1.0f);
  EXPECT_EQ(tone.back(), 0.5f);
}

TEST(AudioMix, SampleIndexRule) {
  // One second is 48000 frames of two channels, or 96000 samples, so 0.001 s gives 96. A negative
  // time or NaN gives 0, and a time past the buffer gives its length.
  struct Case {
    double secs;
    size_t len;
    uint64_t want;
  } cases[] = {
      {-1.0, 1000, 0},
      {0.0, 1000, 0},
      {0.001, 1000, 96},
      {1.0, 1000, 1000},
      {1e300, 1000, 1000},
      {std::nan(""), 1000, 0},
  };
  for (auto& c : cases) EXPECT_EQ(sample_index(c.secs, c.len), c.want) << c.secs;
  // Without a length the index is limited only by its type, so a huge time gives the largest value
  // instead of overflowing.
  EXPECT_EQ(sample_index(1e300), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(sample_index(0.5), 48000u);
}

// In place of starting a decode thread, the mixer's callback records each request in `started`.
// The members the mixer is built from come before it, since members are initialized in order of
// declaration. The callback captures `this`, so a fixture must not be copied or moved.
struct Fixture {
  engine::SharedAudioCache cache = std::make_shared<engine::AudioCache>();
  std::shared_ptr<ClipVolumes> volumes = std::make_shared<ClipVolumes>();
  std::shared_ptr<LoopOverrides> overrides = std::make_shared<LoopOverrides>();
  // While `tx` lives, the stream counts as still decoding. Clearing `started` closes the channel,
  // which is how the tests end a decode.
  struct Started {
    std::string path;
    Sender<engine::AudioChunk> tx;
    uint64_t start;
  };
  std::vector<Started> started;
  AudioMixer mixer{cache, volumes, overrides,
                   [this](const std::string& p, engine::SharedAudioCache, Sender<engine::AudioChunk> tx, uint64_t s,
                          std::optional<double>) { started.push_back({p, std::move(tx), s}); }};

  // A cached clip of `n` samples, every one `value`.
  void cache_clip(const std::string& path, size_t n, float value) {
    engine::insert_decoded_audio(*cache, path, std::make_shared<const std::vector<float>>(n, value));
  }
  // The poll comes first, so that samples sent before this tick, or a closed channel, already
  // count in it.
  AudioMixer::TickResult tick() {
    mixer.poll_played_stream();
    return mixer.tick();
  }
};

float peak(const std::vector<float>& v) { return chunk_level(v); }

TEST(AudioMix, CachedPlayEndsOnceThenSilence) {
  Fixture f;
  // A tick is 3200 samples, 96000 / 30, so this clip fills two ticks and 100 samples of a third.
  f.cache_clip("/a.wav", 3200 * 2 + 100, 0.5f);
  // The volume is looked up by the clip's id, not by its path: 0.5 x 0.5 gives 0.25.
  f.volumes->with([](auto& m) { m["a"] = 0.5; });
  f.mixer.play(PlayRequest{.path = "/a.wav", .id = "a"});
  auto t1 = f.tick();
  EXPECT_EQ(t1.chunk[0], 0.25f);
  EXPECT_FALSE(t1.played_ended);
  f.tick();
  auto t3 = f.tick();
  EXPECT_EQ(t3.chunk[99], 0.25f);
  EXPECT_EQ(t3.chunk[100], 0.0f);
  // The end is reported in the tick that plays the last samples, and only in that one.
  ASSERT_TRUE(t3.played_ended);
  EXPECT_EQ(*t3.played_ended, "a");
  auto t4 = f.tick();
  EXPECT_FALSE(t4.played_ended);
  EXPECT_EQ(peak(t4.chunk), 0.0f);
  EXPECT_FALSE(f.mixer.has_audio());
}

TEST(AudioMix, LoopsAndOverrides) {
  Fixture f;
  f.cache_clip("/a.wav", 48000 * 2, 0.5f);  // 1 s
  // A looping clip restarts at in_secs.
  f.mixer.play(PlayRequest{.end_secs = 0.05, .path = "/a.wav", .id = "a", .in_secs = 0.01, .loop_enabled = true});
  // The end at 0.05 s is sample 4800, one and a half ticks in, and a loop is 3840 samples. Five
  // ticks therefore pass the end more than once.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(f.tick().played_ended);
  // The operator turns looping off: the clip ends at its end.
  kvq_set_loop_override(*f.overrides, "a", false);
  bool ended = false;
  // The override acts on the clip already playing. A loop is shorter than two ticks, so five are
  // enough from wherever it stands.
  for (int i = 0; i < 5 && !ended; ++i) ended = f.tick().played_ended.has_value();
  EXPECT_TRUE(ended);
}

TEST(AudioMix, SetEndWithoutValuePlaysToBufferEnd) {
  Fixture f;
  f.cache_clip("/a.wav", 3200 * 3, 0.5f);
  f.mixer.play(PlayRequest{.end_secs = 0.01, .path = "/a.wav", .id = "a"});
  // The out point at 0.01 s, sample 960, would have ended the clip in the first tick. Without it
  // all three ticks play, and the third ends the clip although it is filled to its last sample.
  f.mixer.set_end(std::nullopt);
  EXPECT_FALSE(f.tick().played_ended);
  EXPECT_FALSE(f.tick().played_ended);
  EXPECT_TRUE(f.tick().played_ended);
}

TEST(AudioMix, FullScaleSumStaysWithinOne) {
  Fixture f;
  for (const char* p : {"/a", "/b", "/c"}) f.cache_clip(p, 3200 * 4, 1.0f);
  f.mixer.play(PlayRequest{.path = "/a", .id = "a"});
  f.mixer.mix(MixRequest{.path = "/b", .id = "b"});
  // The three clips add up to 3.0, so only the limiter keeps the output within 1.
  f.mixer.mix(MixRequest{.path = "/c", .id = "c"});
  for (int i = 0; i < 4; ++i)
    for (float s : f.tick().chunk) ASSERT_LE(std::fabs(s), 1.0f);
}

TEST(AudioMix, OneIdIsHeardOnce) {
  Fixture f;
  f.cache_clip("/m", 3200 * 2, 0.25f);
  f.mixer.mix(MixRequest{.path = "/m", .id = "m"});
  f.mixer.mix(MixRequest{.path = "/m", .id = "m"});
  // Two copies of the mix would add up to 0.5.
  EXPECT_EQ(peak(f.tick().chunk), 0.25f);

  // Streamed first, then cached: the second Mix replaces the stream.
  Fixture g;
  g.mixer.mix(MixRequest{.path = "/n", .id = "n"});
  // The path is not cached yet, so the mix asks for a decode.
  ASSERT_EQ(g.started.size(), 1u);
  g.cache_clip("/n", 3200 * 2, 0.25f);
  // This chunk waits in the old stream. If that stream were still mixed, the peak below would be
  // 0.5.
  g.started[0].tx.send(engine::AudioChunk(3200, 0.25f));
  g.mixer.mix(MixRequest{.path = "/n", .id = "n"});
  EXPECT_EQ(g.mixer.mix_count(), 1u);
  EXPECT_EQ(peak(g.tick().chunk), 0.25f);
  EXPECT_TRUE(g.started[0].tx.is_closed());  // the old stream's receiver is gone
}

TEST(AudioMix, MixesEndSilently) {
  Fixture f;
  f.cache_clip("/m", 3200, 0.25f);
  f.mixer.mix(MixRequest{.path = "/m", .id = "m"});
  f.mixer.mix(MixRequest{.path = "/m", .id = "k"});
  // The second id plays the same path; removing it must leave the first alone.
  f.mixer.stop_mix("k");
  auto t = f.tick();
  EXPECT_EQ(peak(t.chunk), 0.25f);
  // The mix has used up its last sample here, but only the played clip is ever reported as ended.
  EXPECT_FALSE(t.played_ended);
  f.tick();
  EXPECT_EQ(f.mixer.mix_count(), 0u);
}

TEST(AudioMix, StreamedPlayedClip) {
  Fixture f;
  f.mixer.play(PlayRequest{.path = "/s", .id = "s"});
  ASSERT_EQ(f.started.size(), 1u);
  auto silent = f.tick();  // nothing received yet: silence, not ended
  EXPECT_FALSE(silent.played_ended);
  f.started[0].tx.send(engine::AudioChunk(1000, 0.5f));
  auto t = f.tick();
  EXPECT_EQ(t.chunk[999], 0.5f);
  EXPECT_EQ(t.chunk[1000], 0.0f);
  // Running dry is no end while the sender is still open: more samples may come.
  EXPECT_FALSE(t.played_ended);
  f.started.clear();  // the decode finishes without caching: the clip ends when samples run out
  EXPECT_TRUE(f.tick().played_ended);

  // A decode that delivers nothing ends the clip at once.
  Fixture g;
  g.mixer.play(PlayRequest{.path = "/bad", .id = "bad"});
  g.started.clear();
  EXPECT_TRUE(g.tick().played_ended);
}

TEST(AudioMix, StreamedPlayedClipSwitchesToCache) {
  Fixture f;
  f.mixer.play(PlayRequest{.path = "/s", .id = "s", .start_secs = 0.0});
  f.started[0].tx.send(engine::AudioChunk(3200, 0.5f));
  f.tick();
  // The buffer is cached before the channel closes, since a closed stream without a cached buffer
  // ends the clip. The other sample value shows which source is heard.
  f.cache_clip("/s", 3200 * 2, 0.75f);
  f.started.clear();
  auto t = f.tick();  // now from the cached buffer, after the samples already played
  EXPECT_EQ(t.chunk[0], 0.75f);
  // The stream played samples 0 to 3199, so this tick takes 3200 to 6399 and reaches the end of
  // the buffer.
  EXPECT_TRUE(t.played_ended);
}

TEST(AudioMix, UndecodableLoopingMixBacksOff) {
  Fixture f;
  f.mixer.mix(MixRequest{.path = "/bad", .id = "x", .loop_enabled = true});
  size_t starts = 0;
  for (int i = 0; i < 150; ++i) {  // 5 s of ticks
    starts += f.started.size();
    f.started.clear();  // every decode fails at once
    EXPECT_EQ(peak(f.tick().chunk), 0.0f);
  }
  // The mix is tried again, but far less often than at each of the 150 ticks. It stays in the list
  // meanwhile, so a stop can still remove it.
  EXPECT_GE(starts, 2u);
  EXPECT_LE(starts, 8u);
  EXPECT_EQ(f.mixer.mix_count(), 1u);
  f.mixer.stop_mix("x");
  EXPECT_EQ(f.mixer.mix_count(), 0u);
}

TEST(AudioMix, LoopingStreamedMixContinuesFromCache) {
  Fixture f;
  f.mixer.mix(MixRequest{.path = "/s", .id = "s", .loop_enabled = true});
  f.started[0].tx.send(engine::AudioChunk(3200, 0.5f));
  f.cache_clip("/s", 3200, 0.5f);
  f.started.clear();
  EXPECT_EQ(peak(f.tick().chunk), 0.5f);
  EXPECT_EQ(peak(f.tick().chunk), 0.5f);  // looped on the cached buffer
  // The second pass came from the cache, so no new decode was asked for.
  EXPECT_TRUE(f.started.empty());
}

TEST(AudioMix, ClearDropsEverything) {
  Fixture f;
  f.cache_clip("/a", 32000, 0.5f);
  f.mixer.play(PlayRequest{.path = "/a", .id = "a"});
  f.mixer.mix(MixRequest{.path = "/a", .id = "m"});
  // Both the played clip and the mix have most of their samples left, so the silence below comes
  // from the clear and not from their ends.
  f.mixer.clear();
  EXPECT_FALSE(f.mixer.has_audio());
  EXPECT_EQ(peak(f.tick().chunk), 0.0f);
}

}  // namespace
