/*
 * Checks the path from a sound file to its stored waveform: ffmpeg's raw float samples are folded
 * into a fixed row of peaks, scaled so that the loudest is 1, and written as a small binary cache.
 * The fold is first tested on samples built in memory, then through real clips and through scripts
 * that act as ffmpeg, and last the cache bytes are compared one by one. Silence is a valid row of
 * zeros throughout, while a clip without sound is an error.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "media_fixtures.h"
#include "prep/waveform.h"

using namespace prep_test;
using vorn::prep::kWaveformPeaks;

namespace {

// Copies the bit patterns unchanged, so NaN, infinity and negative zero reach the fold exactly as
// a tool would send them.
std::string raw_samples(const std::vector<float>& v) {
  std::string out(v.size() * 4, '\0');
  std::memcpy(out.data(), v.data(), out.size());  // this machine is little-endian, as the tool's output
  return out;
}

// Negative zero compares equal to 0 and is not counted, whereas a NaN would be, so a stray one
// raises the count.
size_t filled(const std::vector<float>& peaks) {
  size_t n = 0;
  for (float p : peaks) n += p != 0.0f;
  return n;
}

// The samples per peak are the count divided by 2000, rounded up, and the filled buckets are the
// count divided by that, rounded up. For 241200 this is 120.6, so 121, and 241200 / 121 gives 1994
// buckets; the rest of the row stays zero.
TEST(WaveformFold, BucketsFollowTheSampleCount) {
  struct Case {
    size_t samples;
    size_t filled;
  } cases[] = {
      {240000, 2000},  // 60 s: 120 samples a peak
      {241200, 1994},  // 60.3 s: chunk 121, the last 6 buckets empty
      {2001, 1001},    // chunk 2
      {2000, 2000},
      {7, 7},  // under half a second: one sample a peak, then zeros
  };
  for (const auto& c : cases) {
    std::vector<float> s(c.samples);
    // Signs alternate and magnitudes climb from 0.25 to just under 0.75. No sample is zero, so
    // every bucket that receives one counts as filled.
    for (size_t i = 0; i < c.samples; ++i) s[i] = (i % 2 ? -1.0f : 1.0f) * (0.25f + 0.5f * float(i) / float(c.samples));
    auto peaks = vorn::prep::fold_waveform_peaks(raw_samples(s));
    ASSERT_EQ(peaks.size(), kWaveformPeaks);
    EXPECT_EQ(filled(peaks), c.filled) << c.samples;
    // Exact equality is fair, because the loudest peak is divided by itself.
    EXPECT_EQ(vorn::prep::peak_max(peaks), 1.0f) << c.samples;
    for (float p : peaks) EXPECT_TRUE(p >= 0.0f && p <= 1.0f);
  }
}

TEST(WaveformFold, MagnitudesAndOddSamples) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // 4000 samples: two a peak. The loudest is a negative sample; NaN and inf never win a bucket.
  std::vector<float> s(4000, 0.0f);
  // The buckets hold 0.25, 0.5, 0.125 and nothing finite. Divided by the loudest, 0.5, they become
  // 0.5, 1, 0.25 and 0. If an infinity were let through, it would become the scale and flatten the
  // others.
  s[0] = 0.25f, s[1] = nan;
  s[2] = -0.5f, s[3] = 0.1f;
  s[4] = inf, s[5] = 0.125f;
  s[6] = -inf, s[7] = -nan;
  auto peaks = vorn::prep::fold_waveform_peaks(raw_samples(s) + "\x01\x02");  // trailing bytes ignored
  EXPECT_EQ(peaks[0], 0.5f);
  EXPECT_EQ(peaks[1], 1.0f);
  EXPECT_EQ(peaks[2], 0.25f);
  EXPECT_EQ(peaks[3], 0.0f);
  EXPECT_EQ(filled(peaks), 3u);

  // Silence, and 1-3 bytes of output, give a row of zeros.
  for (std::string raw : {raw_samples(std::vector<float>(4000, -0.0f)), std::string("\x01"), std::string(3, '\x7f')})
    EXPECT_EQ(vorn::prep::fold_waveform_peaks(raw), std::vector<float>(kWaveformPeaks, 0.0f));

  // The search starts from 0, so an empty row and a row of negatives both give 0. A NaN is passed
  // over wherever it stands, even in first place.
  EXPECT_EQ(vorn::prep::peak_max(std::vector<float>{}), 0.0f);
  EXPECT_EQ(vorn::prep::peak_max(std::vector<float>{-1.0f, -2.0f}), 0.0f);
  EXPECT_EQ(vorn::prep::peak_max(std::vector<float>{nan, 0.5f, nan, 0.25f}), 0.5f);
}

TEST(WaveformPeaks, RealClips) {
  auto tone = run_task(vorn::prep::extract_waveform_peaks(media("a.wav")));
  ASSERT_TRUE(tone.ok()) << tone.error().plain();
  ASSERT_EQ(tone->size(), kWaveformPeaks);
  EXPECT_EQ(vorn::prep::peak_max(*tone), 1.0f);
  EXPECT_EQ(filled(*tone), kWaveformPeaks);  // 1 s at 4 kHz: two samples a peak

  // Silence succeeds with plain zeros; scaling by a loudest peak of 0 must not turn the row into
  // NaN.
  auto silent = run_task(vorn::prep::extract_waveform_peaks(media("silent.wav")));
  ASSERT_TRUE(silent.ok()) << silent.error().plain();
  EXPECT_EQ(*silent, std::vector<float>(kWaveformPeaks, 0.0f));

  // No audio stream means no samples at all, which is reported as an error and not drawn as
  // silence.
  auto mute = run_task(vorn::prep::extract_waveform_peaks(media("v30.mp4")));
  ASSERT_FALSE(mute.ok());
  EXPECT_EQ(mute.error().plain(), "ffmpeg produced no audio samples for " + media("v30.mp4") +
                                      " (missing f32le muxer/pcm_f32le encoder?)");
}

TEST(WaveformPeaks, ToolArgumentsAndErrors) {
  TempDir s;
  // Two bytes are less than one sample but still some output, so the call succeeds with a row of
  // zeros.
  write_fake_tool(s.path() / "bin", "ffmpeg", "printf 'ab'");  // 2 bytes, exit 0
  {
    ScopedPath path((s.path() / "bin").string());
    auto r = run_task(vorn::prep::extract_waveform_peaks("-x.wav"));
    ASSERT_TRUE(r.ok()) << r.error().plain();
    EXPECT_EQ(*r, std::vector<float>(kWaveformPeaks, 0.0f));
    auto runs = recorded_runs(s.path() / "bin", "ffmpeg");
    ASSERT_EQ(runs.size(), 1u);
    // The first audio stream is mixed to mono at 4000 samples a second and sent as raw
    // little-endian floats to standard output. The file: prefix keeps the leading dash from being
    // read as an option.
    EXPECT_EQ(runs[0], (std::vector<std::string>{"-i", "file:-x.wav", "-vn", "-map", "0:a:0", "-ac", "1", "-ar",
                                                 "4000", "-f", "f32le", "pipe:1"}));
  }
  // Eight bytes would make two samples, but the failing exit status outweighs them and the output
  // is dropped.
  write_fake_tool(s.path() / "fails", "ffmpeg", "printf 'abcdabcd'; exit 1");
  {
    ScopedPath path((s.path() / "fails").string());
    auto r = run_task(vorn::prep::extract_waveform_peaks("clip.wav"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().plain(),
              "ffmpeg produced no audio samples for clip.wav (missing f32le muxer/pcm_f32le encoder?)");
  }
  {
    ScopedPath path((s.path() / "nothing").string());
    auto r = run_task(vorn::prep::extract_waveform_peaks("clip.wav"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().plain(), "ffmpeg spawn: No such file or directory (os error 2)");
  }
}

// The cache is nothing but the floats, without a header: 2000 peaks of 4 bytes make 8000. The
// folders D and new do not exist beforehand, so the write has to create them.
TEST(WaveformCache, WritesLittleEndianFloatsInPlace) {
  TempDir s;
  std::vector<float> peaks(kWaveformPeaks, 0.5f);
  peaks[0] = 1.0f;  // 0x3f800000
  ASSERT_TRUE(vorn::prep::write_peaks_cache(s.str("D/new"), "ID", peaks).ok());
  const std::string file = s.str("D/new/ID.peaks.bin");
  std::string bytes = read_file(file);
  ASSERT_EQ(bytes.size(), 8000u);
  // The length is given because the bytes begin with zeros, at which a plain literal would end.
  // 0.5 is 0x3f000000, stored lowest byte first.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x00\x00\x80\x3f", 4));
  EXPECT_EQ(bytes.substr(4, 4), std::string("\x00\x00\x00\x3f", 4));

  // A second write replaces the file, shorter or not.
  ASSERT_TRUE(vorn::prep::write_peaks_cache(s.str("D/new"), "ID", std::vector<float>{0.25f}).ok());
  // 0.25 is 0x3e800000. Only 4 bytes may remain; a write over the old content would leave the
  // other 7996 behind.
  EXPECT_EQ(read_file(file), std::string("\x00\x00\x80\x3e", 4));
  // An empty folder adds no slash, so the path stays relative and does not move to the root.
  EXPECT_EQ(vorn::prep::peaks_cache_path("", "ID"), "ID.peaks.bin");
  EXPECT_EQ(vorn::prep::peaks_cache_path("/p", "ID"), "/p/ID.peaks.bin");
}

TEST(WaveformCache, FailuresReturnTheSystemError) {
  TempDir s;
  std::ofstream(s.str("afile")) << "x";
  // A regular file in the middle of the path keeps the folder from being created. Only the
  // presence of a system error is checked, not its wording.
  auto blocked = vorn::prep::write_peaks_cache(s.str("afile/sub"), "ID", std::vector<float>(3, 0.0f));
  ASSERT_FALSE(blocked.ok());
  EXPECT_NE(blocked.error().plain().find("os error"), std::string::npos) << blocked.error().plain();
  // A folder where the file should be.
  fs::create_directories(s.str("P/ID.peaks.bin"));
  auto dir = vorn::prep::write_peaks_cache(s.str("P"), "ID", std::vector<float>(3, 0.0f));
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().plain(), "Is a directory (os error 21)");
}

}  // namespace
