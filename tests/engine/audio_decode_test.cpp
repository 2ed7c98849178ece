// Whole-file audio decoding: in-process on generated files of several formats, rates and
// channel counts, and the ffmpeg fallback through vorn-mediacheck with real and fake tools.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio_fixtures.h"
#include "audio_signal.h"
#include "engine/audio_decode.h"

using namespace audio_test;
using engine_test::lavfi_media;
using engine_test::read_floats;
using engine_test::scratch_dir;
using vorn::engine::decode_audio_file;

namespace {

// A failed decode is recorded without stopping the test, and the empty vector lets the caller run
// on to its own checks.
std::vector<float> decode_ok(const std::string& path) {
  auto r = decode_audio_file(path);
  EXPECT_TRUE(r.ok()) << r.error().plain();
  return r.ok() ? std::move(*r) : std::vector<float>{};
}

TEST(AudioDecode, At48kHzSamplesPassUnchanged) {
  auto stereo = read_f32_wav(stereo48_wav());
  ASSERT_EQ(stereo.channels, 2);
  // Exact float equality is fair here: the file already holds 32-bit floats at 48 kHz, so neither
  // conversion nor filtering may touch them.
  EXPECT_EQ(decode_ok(stereo48_wav()), stereo.samples);

  auto six = read_f32_wav(six_channel48_wav());
  ASSERT_EQ(six.channels, 6);
  auto out = decode_ok(six_channel48_wav());
  // Six floats per frame become two, hence a third of the total. Channels 0 and 1 must match
  // exactly, so the other four are dropped and not mixed in.
  ASSERT_EQ(out.size(), six.samples.size() / 3);
  for (int k = 0; k < 2; ++k) EXPECT_EQ(side(out, 2, k), side(six.samples, 6, k)) << "channel " << k;
}

TEST(AudioDecode, MonoAt441kHzResamples) {
  auto src = read_f32_wav(mono441_wav(1000));
  const size_t n = src.samples.size();
  auto out = decode_ok(mono441_wav(1000));
  ASSERT_EQ(out.size() % 2, 0u);
  EXPECT_EQ(side(out, 2, 0), side(out, 2, 1));
  // The input counts as whole chunks: 88200 frames round up to 22 chunks, or 90112 frames, and
  // come out as about 98081.
  const double expected = std::ceil(n / 4096.0) * 4096 * 48000.0 / 44100.0;
  EXPECT_NEAR(static_cast<double>(out.size() / 2), expected, 2.0);

  // The tone itself, clear of the filter's lead-in and of the end of the sound.
  const size_t sound_end = static_cast<size_t>(n * 48000.0 / 44100.0);
  auto mid = side(out, 2, 0, 2000, sound_end - 2000);
  EXPECT_NEAR(crossing_frequency(mid, 48000), 1000.0, 1.0);
  EXPECT_LT(thd_n_db(mid, 1000.0, 48000), -60.0);
}

// The filter holds the last 128 input frames back until more input comes: they reach the
// output however the file's length falls on the 4096-frame chunks.
TEST(AudioDecode, TheLastFramesComeOutWhateverTheLengthOfTheLastChunk) {
  constexpr double kRatio = 48000.0 / 44100.0;
  // Two lengths end exactly on a chunk, so the held frames need a further one. 40910 leaves 50
  // frames free in its last chunk, fewer than the 128 needed, while 39960 leaves 1000, which is
  // enough.
  for (size_t n : {size_t{40960}, size_t{4096}, size_t{40960 - 50}, size_t{40960 - 1000}}) {
    SCOPED_TRACE(n);
    // The length is part of the file name, so each case gets a file of its own instead of sharing
    // one made earlier.
    const std::string path = lavfi_media("tail_" + std::to_string(n) + ".wav",
                                     {"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*1000*t):s=44100:d=2", "-af",
                                      "atrim=end_sample=" + std::to_string(n), "-c:a", "pcm_f32le"});
    ASSERT_EQ(read_f32_wav(path).samples.size(), n);
    auto out = decode_ok(path);
    const size_t frames = out.size() / 2;
    // Output frame j shows input position j / ratio - 128.
    EXPECT_GE(frames, static_cast<size_t>(std::ceil((n + 128) * kRatio)));
    // The window covers input frames from 200 to 64 before the end, shifted by the filter's delay.
    // For n = 4096 that is output frames 4379 to 4527, while one chunk alone gives 4459, so frames
    // left in the filter would be missed here.
    const size_t from = static_cast<size_t>((n - 200 + 128) * kRatio);
    const size_t to = static_cast<size_t>((n - 64 + 128) * kRatio);
    // side() clips its range to the audio it gets, so a short output has to stop the test here or
    // the peak would be taken over fewer frames.
    ASSERT_LE(to, frames);
    float peak = 0.0f;
    for (float v : side(out, 2, 0, from, to)) peak = std::max(peak, std::abs(v));
    EXPECT_GT(peak, 0.45f);
  }
}

TEST(AudioDecode, HighToneKeepsItsLevelWithoutAnImage) {
  auto src = read_f32_wav(mono441_wav(15000));
  auto out = decode_ok(mono441_wav(15000));
  const size_t sound_end = static_cast<size_t>(src.samples.size() * 48000.0 / 44100.0);
  auto mid = side(out, 2, 0, 2000, sound_end - 2000);
  auto src_mid = side(src.samples, 1, 0, 2000, src.samples.size() - 2000);
  // Each level is measured at its own rate and only their ratio is judged, so the source's
  // amplitude cancels out.
  const double in_level = tone_amplitude(src_mid, 15000, 44100);
  const double out_level = tone_amplitude(mid, 15000, 48000);
  EXPECT_NEAR(db(out_level / in_level), 0.0, 0.5);
  // 44.1 kHz - 15 kHz = 29.1 kHz folds to 18.9 kHz at 48 kHz.
  EXPECT_LT(db(tone_amplitude(mid, 18900, 48000) / out_level), -60.0);
}

TEST(AudioDecode, CompressedFormats) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    double secs;
    bool mono;
  };
  auto tone = [](int rate, double secs) {
    return std::vector<std::string>{"-f", "lavfi", "-i",
                                    "sine=f=1000:r=" + std::to_string(rate) + ":d=" + std::to_string(secs)};
  };
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"t.flac", with(tone(44100, 1.5), {"-ac", "2", "-c:a", "flac"}), 1.5, false},
      {"t.mp3", with(tone(44100, 1.5), {"-ac", "2", "-c:a", "libmp3lame"}), 1.5, false},
      {"t.m4a", with(tone(48000, 1.0), {"-ac", "1", "-c:a", "aac"}), 1.0, true},
      {"t.opus", with(tone(48000, 1.0), {"-ac", "2", "-c:a", "libopus"}), 1.0, false},
      {"t16.wav", with(tone(22050, 2.0), {"-ac", "1", "-c:a", "pcm_s16le"}), 2.0, true},
      {"t8.wav", with(tone(32000, 1.0), {"-ac", "1", "-c:a", "pcm_u8"}), 1.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = decode_ok(lavfi_media(c.name, c.args));
    const double frames = static_cast<double>(out.size() / 2);
    // Codec delay and padding, and the resampler's last chunk, add a little.
    EXPECT_GE(frames, c.secs * 48000 * 0.98);
    // For 1.5 s the two bounds are 70560 and 84288 frames around the exact 72000.
    EXPECT_LE(frames, c.secs * 48000 + 8192 + 4096);
    // Leaving out 4800 frames, 0.1 s, at each end keeps codec delay and padding away from the
    // crossings being timed.
    auto left = side(out, 2, 0, 4800, static_cast<size_t>(c.secs * 48000) - 4800);
    EXPECT_NEAR(crossing_frequency(left, 48000), 1000.0, 1.0);
    if (c.mono) {
      EXPECT_EQ(side(out, 2, 0), side(out, 2, 1));
    }
  }
}

TEST(AudioDecodeCli, FallsBackToFfmpegAndReportsItsErrors) {
  // Nothing here creates this file, so libav fails on open and ffmpeg then runs but prints no
  // samples. The libav reason goes to stderr and the final error to stdout.
  const std::string missing = scratch_dir() + "/missing.wav";
  auto r = engine_test::mediacheck({"audio-decode", missing, "--out", scratch_dir() + "/missing.f32"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("[AudioCache] libav failed for " + missing + " (open " + missing +
                       ": No such file or directory), trying ffmpeg\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "error: ffmpeg produced no output for " + missing + "\n");

  // This file opens, unlike the missing one, and is refused only for having no sound, so the
  // fallback also covers a failure after opening.
  const std::string silent_video =
      lavfi_media("video-only.mp4", {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=1", "-c:v", "libx264"});
  r = engine_test::mediacheck({"audio-decode", silent_video});
  EXPECT_NE(r.err.find("[AudioCache] libav failed for " + silent_video + " (no audio track in " + silent_video +
                       "), trying ffmpeg\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "error: ffmpeg produced no output for " + silent_video + "\n");

  // Nothing beside the tool and nothing on PATH.
  const std::string empty = scratch_dir() + "/empty-path";
  std::filesystem::create_directories(empty);
  // A tool that cannot be started is reported apart from one that ran and printed nothing.
  r = engine_test::mediacheck({"audio-decode", missing}, {"PATH=" + empty});
  EXPECT_TRUE(r.out.starts_with("error: ffmpeg spawn: No such file or directory")) << r.out;

  // A file libav cannot read is decoded by whatever ffmpeg prints, byte for byte; a partial
  // float at the end is dropped.
  std::vector<float> known = {0.5f, -0.25f, 1e-7f, -3.0f, 0.125f, 42.0f};
  // Values beyond 1.0 and one as small as 1e-7 would show any clipping or integer conversion on
  // the way.
  const std::string known_path = scratch_dir() + "/known.f32";
  std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(known.data()),
                             reinterpret_cast<const uint8_t*>(known.data() + known.size()));
  // 25 bytes hold six floats and one byte over, so the count expected below is six.
  bytes.push_back(0x7f);
  engine_test::write_bytes(known_path, bytes);
  CopiedTool tool;
  tool.fake_ffmpeg("cat '" + known_path + "'");
  // The output lies in the tool's folder, which goes with `tool`, so it has to be read before the
  // scope ends.
  const std::string out = tool.dir() + "/out.f32";
  r = tool.run({"audio-decode", random_bytes_file(), "--out", out});
  EXPECT_EQ(r.json()["floats"], known.size()) << r.out << r.err;
  EXPECT_EQ(read_floats(out), known);
  EXPECT_NE(r.err.find("[AudioCache] libav failed for " + random_bytes_file() + " (probe "), std::string::npos)
      << r.err;
}

TEST(AudioDecodeCli, RelativeInputsReachFfmpegAsFiles) {
  CopiedTool tool;
  tool.recording_ffmpeg("exit 1");
  auto r = tool.run({"audio-decode", "-odd:name.wav"});
  EXPECT_EQ(r.out, "error: ffmpeg produced no output for -odd:name.wav\n");
  auto runs = tool.ffmpeg_runs();
  // A failing ffmpeg is run once and not retried.
  ASSERT_EQ(runs.size(), 1u);
  // Without the `file:` prefix ffmpeg would read the `-odd` before the colon as a protocol name;
  // with it the whole text is a path.
  EXPECT_EQ(runs[0], (std::vector<std::string>{"-i", "file:-odd:name.wav", "-vn", "-f", "f32le", "-ar", "48000",
                                               "-ac", "2", "pipe:1"}));
}

}  // namespace
