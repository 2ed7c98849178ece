// The raw decode thread, driven through vorn-mediacheck on generated clips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "engine/media_input.h"
#include "engine/nv12.h"
#include "engine/preview.h"
#include "media_fixture.h"
#include "support/shape_media.h"

using namespace engine_test;
using vorn::engine::nv12_size;

namespace {

// 12 s at 25/1 whose frame n is a flat luma of 16 + n mod 200, with a single key frame
// and B-frames held back by the decoder.
std::string index_clip() {
  // The clip is 12 s * 25 = 300 frames and -g is 300, so one key frame opens it and -sc_threshold
  // 0 keeps x264 from adding more at scene cuts. A start late in the clip therefore has to decode
  // from frame 0. b-adapt=0 fixes the B-frame pattern, so decode order differs from display order
  // throughout.
  return lavfi_media("index.mp4", {"-f", "lavfi", "-i",
                               "nullsrc=s=64x48:r=25:d=12,geq=lum='16+mod(N\\,200)':cb=128:cr=128", "-c:v",
                               "libx264", "-g", "300", "-sc_threshold", "0", "-crf", "10", "-bf", "3",
                               "-x264-params", "b-adapt=0", "-pix_fmt", "yuv420p"});
}

// Passing `extra` replaces the codec options rather than adding to them, so a caller that gives
// any must name the codec and pixel format itself. At 25/1 a length of 0.2 s gives 5 pictures and
// 0.4 s gives 10, the counts the tests rely on.
std::string testsrc(const std::string& name, const std::string& size, double secs,
                    std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "testsrc2=s=" + size + ":r=25:d=" + std::to_string(secs)};
  if (extra.empty()) extra = {"-c:v", "libx264", "-pix_fmt", "yuv420p"};
  args.insert(args.end(), extra.begin(), extra.end());
  return lavfi_media(name, args);
}

// A small clip with sound from `filter` (a lavfi graph whose output is labelled [a]).
std::string clip_with_sound(const std::string& name, const std::vector<std::string>& inputs,
                            const std::string& filter) {
  // The picture is input 0, so the first entry of `inputs` is [1] inside `filter`, the second [2],
  // and so on. The graph has to end in [a], because the mapping below asks for that label.
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=1"};
  for (const auto& in : inputs) {
    args.insert(args.end(), {"-f", "lavfi", "-i", in});
  }
  args.insert(args.end(), {"-filter_complex", filter, "-map", "0:v", "-map", "[a]", "-c:v", "libx264",
                           "-c:a", "pcm_s16le", "-shortest"});
  return lavfi_media(name, args);
}

// What one run of the tool left behind: its exit code and output, the raw file cut into whole
// pictures, and the sound as one run of floats holding both channels, which channel() separates.
struct Decoded {
  RunResult run;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<float> audio;
};

// Runs the nv12 command and reads back the two files it wrote. The counter gives each call its own
// file names, so a run that writes nothing cannot pick up the pictures of an earlier one.
Decoded decode(const std::string& path, const std::string& size, std::vector<std::string> extra = {}) {
  static int n = 0;
  std::string base = scratch_dir() + "/dec" + std::to_string(n++);
  std::vector<std::string> args = {"nv12",     "--path",         path, "--size", size, "--frames",
                                   base + ".nv12", "--audio", base + ".f32"};
  // --start 0 is added when the caller gave no start of its own, so the option is never passed
  // twice.
  if (std::find(extra.begin(), extra.end(), "--start") == extra.end()) extra.insert(extra.end(), {"--start", "0"});
  args.insert(args.end(), extra.begin(), extra.end());
  Decoded d;
  d.run = mediacheck(args);
  unsigned w = 0, h = 0;
  // If the size does not parse, w and h keep their zeros.
  std::sscanf(size.c_str(), "%ux%u", &w, &h);
  auto bytes = read_bytes(base + ".nv12");
  size_t fs = nv12_size(w, h);
  // The test of fs matters: with a picture size of zero the offset would stay at 0 and the loop
  // would not end. Bytes left over after the last whole picture are not turned into a frame.
  for (size_t off = 0; fs && off + fs <= bytes.size(); off += fs) {
    d.frames.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(off),
                          bytes.begin() + static_cast<ptrdiff_t>(off + fs));
  }
  d.audio = read_floats(base + ".f32");
  return d;
}

// Holds for index_clip pictures at their own size, where every luma byte is equal and the first
// one speaks for the picture. Frame 250 has luma 16 + 50 = 66 and gives back 50, so callers
// compare modulo 200.
int frame_index_mod200(const std::vector<uint8_t>& frame) { return frame[0] - 16; }

// Checks one byte column over the full height of both planes. The chroma plane starts at w * h and
// has h / 2 rows of w bytes with U and V alternating, so an even x meets U and an odd x meets V.
// One `chroma` value serves for both, which suits neutral colours.
bool column_is(const std::vector<uint8_t>& f, unsigned w, unsigned h, unsigned x, uint8_t luma, uint8_t chroma) {
  for (unsigned y = 0; y < h; ++y) {
    if (f[y * w + x] != luma) return false;
  }
  for (unsigned r = 0; r < h / 2; ++r) {
    if (f[w * h + r * w + x] != chroma) return false;
  }
  return true;
}

// Black in limited range: luma 16 with both chroma components at the neutral 128.
bool column_black(const std::vector<uint8_t>& f, unsigned w, unsigned h, unsigned x) {
  return column_is(f, w, h, x, 16, 128);
}

// Each case is a start and an out point, checked by the number of pictures, the numbers carried by
// the first and last of them, and the step between neighbours. Together these show a loss, a
// repeat or a wrong order that a count alone would miss.
TEST(Nv12Decode, StartThresholdOutPointAndDrain) {
  // `first` and `last` are frame numbers in the clip; -1 stands where no picture is expected and
  // is not compared.
  struct Case {
    std::vector<std::string> args;
    size_t frames;
    int first, last;
  };
  // A time is turned into a frame number by multiplying by 25: 10.0 s is frame 250, and the clip
  // ends with 299, which makes 50. The start 2.02 lies between frame 50 at 2.00 and frame 51 at
  // 2.04, so 50 comes first. From there to 2.5 is 0.48 s or 12 pictures, which ends at 61.
  const Case cases[] = {
      // The picture displayed at the start comes first, whatever lies before it since the
      // keyframe (the decode pre-roll); the last is the one before the out point.
      {{"--start", "10.0"}, 50, 250, 299},
      {{"--start", "0", "--end", "5.0"}, 125, 0, 124},
      {{"--start", "2.0", "--end", "3.0"}, 25, 50, 74},
      // Between two pictures: the one displayed there.
      {{"--start", "2.02", "--end", "2.5"}, 12, 50, 61},
      // An out point at or before the start, or a start past the end: nothing.
      {{"--start", "2.0", "--end", "2.0"}, 0, -1, -1},
      {{"--start", "2.0", "--end", "1.0"}, 0, -1, -1},
      {{"--start", "20.0"}, 0, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto d = decode(index_clip(), "64x48", c.args);
    ASSERT_EQ(d.run.exit_code, 0) << d.run.err;
    EXPECT_EQ(d.run.json()["frames"], c.frames);
    ASSERT_EQ(d.frames.size(), c.frames);
    // front() and back() below need at least one picture.
    if (c.frames == 0) continue;
    EXPECT_EQ(frame_index_mod200(d.frames.front()), c.first % 200);
    EXPECT_EQ(frame_index_mod200(d.frames.back()), c.last % 200);
    // Consecutive frames, nothing dropped or repeated.
    for (size_t i = 1; i < d.frames.size(); ++i) {
      // The modulus lets a run pass from frame 199 (luma 215) to frame 200 (luma 16 again) and
      // still count as consecutive.
      ASSERT_EQ((frame_index_mod200(d.frames[i - 1]) + 1) % 200, frame_index_mod200(d.frames[i])) << i;
    }
  }
  // The logged time has to be that of the picture shown at the start, 10.000, and not that of the
  // key frame at 0 where decoding began.
  auto d = decode(index_clip(), "64x48", {"--start", "10.0"});
  EXPECT_NE(d.run.err.find("[INFO] [av] NV12 first frame ready pts=10.000s, sending"), std::string::npos)
      << d.run.err;
  EXPECT_NE(d.run.err.find("[av] NV12 decode thread start: path=" + index_clip() + " start=10.000"),
            std::string::npos);
}

// The picture is fitted to the output height and centred. For 720x576 the width is 720 * 1080 /
// 576 = 1350, and half of the remaining 570 is 285, which becomes 284 because a chroma pair spans
// two columns. For 1080x1920 the exact width is 607.5, taken as 608, with (1920 - 608) / 2 = 656
// on the left.
TEST(Nv12Decode, ScalesWithAspectKeptOnBlack) {
  auto pal = decode(testsrc("pal.mp4", "720x576", 0.2), "1920x1080");
  ASSERT_FALSE(pal.frames.empty()) << pal.run.err;
  EXPECT_NE(pal.run.err.find("[av] sws ready: src 720x576 fmt=0 -> 1350x1080 pad=284,0"), std::string::npos)
      << pal.run.err;
  const auto& f = pal.frames.front();
  // 283 is the last column of the left bar and 1634 = 284 + 1350 the first of the right one, so a
  // picture shifted or widened by a pair of columns shows here. The other columns sample the
  // inside and the outer edge of the bars.
  for (unsigned x : {0u, 100u, 283u, 1634u, 1800u, 1919u}) EXPECT_TRUE(column_black(f, 1920, 1080, x)) << x;
  EXPECT_FALSE(column_black(f, 1920, 1080, 284));

  auto portrait = decode(testsrc("portrait.mp4", "1080x1920", 0.2), "1920x1080");
  ASSERT_FALSE(portrait.frames.empty()) << portrait.run.err;
  EXPECT_NE(portrait.run.err.find("-> 608x1080 pad=656,0"), std::string::npos) << portrait.run.err;
  EXPECT_TRUE(column_black(portrait.frames.front(), 1920, 1080, 655));
  EXPECT_FALSE(column_black(portrait.frames.front(), 1920, 1080, 656));
  // 656 + 608 = 1264 is the first column to the right of the picture.
  EXPECT_TRUE(column_black(portrait.frames.front(), 1920, 1080, 1264));
}

// With format and size already those of the output, nothing needs converting, so the bytes must
// equal what the ffmpeg program extracts from the same file. Raw video in the source keeps codec
// loss out of the comparison.
TEST(Nv12Decode, Nv12SourceAtOutputSizeIsCopiedExactly) {
  std::string raw = testsrc("raw.nut", "320x180", 0.4, {"-c:v", "rawvideo", "-pix_fmt", "nv12"});
  auto d = decode(raw, "320x180");
  ASSERT_EQ(d.frames.size(), 10u) << d.run.err;
  std::string ref = scratch_dir() + "/raw_ref.nv12";
  ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", raw, "-f", "rawvideo", "-pix_fmt",
                         "nv12", ref})
                .exit_code,
            0);
  std::vector<uint8_t> joined;
  for (const auto& f : d.frames) joined.insert(joined.end(), f.begin(), f.end());
  // Comparing inside EXPECT_TRUE keeps a failure from printing the contents of both vectors.
  EXPECT_TRUE(joined == read_bytes(ref));
}

// MPEG-TS is a run of self-contained packets, so two files joined byte by byte still play as one
// stream whose picture size changes after the first ten frames. A 320x240 picture becomes 480x360
// in a 640x360 output, with (640 - 480) / 2 = 80 black columns each side; the second part fills
// the output.
TEST(Nv12Decode, PictureSizeChangeMidStreamRebuildsTheScaler) {
  std::string a = testsrc("part_a.ts", "320x240", 0.4, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "mpegts"});
  std::string b = testsrc("part_b.ts", "640x360", 0.4, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "mpegts"});
  std::string joined = scratch_dir() + "/joined.ts";
  auto bytes = read_bytes(a);
  auto tail = read_bytes(b);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  write_bytes(joined, bytes);

  auto d = decode(joined, "640x360");
  ASSERT_EQ(d.frames.size(), 20u) << d.run.err;
  EXPECT_NE(d.run.err.find("src 320x240 fmt=0 -> 480x360 pad=80,0"), std::string::npos) << d.run.err;
  EXPECT_NE(d.run.err.find("src 640x360 fmt=0 -> 640x360 pad=0,0"), std::string::npos) << d.run.err;
  // The change must take effect exactly at frame 10: the ten pictures before it have bars, and
  // those from there on have picture in column 0.
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_TRUE(column_black(d.frames[i], 640, 360, 79)) << i;
    EXPECT_FALSE(column_black(d.frames[i], 640, 360, 80)) << i;
  }
  for (size_t i = 10; i < 20; ++i) EXPECT_FALSE(column_black(d.frames[i], 640, 360, 0)) << i;
}

TEST(Nv12Decode, SoundBecomesStereo) {
  // A QuickTime file is played without FFmpeg's stream analysis: its sample format comes
  // from the opened decoder.
  for (const char* name : {"mono.mkv", "mono.mov"}) {
    SCOPED_TRACE(name);
    auto mono = decode(clip_with_sound(name, {"sine=f=440:d=1"}, "[1]anull[a]"), "64x48");
    // One second at 48000 Hz in two channels is 96000 floats; the bound leaves some room at the
    // ends of the stream.
    ASSERT_GT(mono.audio.size(), 90000u) << mono.run.err;
    // Equality alone would also hold for silence, so the tone level is checked as well.
    EXPECT_EQ(channel(mono.audio, 0), channel(mono.audio, 1));
    EXPECT_GT(tone_level(channel(mono.audio, 0), 440), 0.02);
  }

  // FL FR FC LFE BL BR, one tone each.
  const double tones[] = {300, 500, 700, 900, 1100, 1300};
  std::vector<std::string> inputs;
  for (double t : tones) inputs.push_back("sine=f=" + std::to_string(static_cast<int>(t)) + ":d=1");
  auto six = decode(clip_with_sound("six.mkv", inputs, "[1][2][3][4][5][6]amerge=inputs=6[a]"), "64x48");
  ASSERT_GT(six.audio.size(), 90000u) << six.run.err;
  auto L = channel(six.audio, 0), R = channel(six.audio, 1);
  // Each tone marks its source channel by frequency, so the output shows where a channel went. The
  // centre (700 Hz) belongs in both sides, the back channels in their own side, and the LFE (900
  // Hz) in neither.
  const bool in_left[] = {true, false, true, false, true, false};
  const bool in_right[] = {false, true, true, false, false, true};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(tones[i]);
    EXPECT_EQ(tone_level(L, tones[i]) > 0.01, in_left[i]);
    EXPECT_EQ(tone_level(R, tones[i]) > 0.01, in_right[i]);
  }

  // The sound is in the first of four channels and the other three are silent, so a mix-up of
  // channels would put signal on the right.
  auto four = decode(clip_with_sound("four.mkv", {"sine=f=100:d=1"},
                                     "[1]pan=4c|c0=c0|c1=0*c0|c2=0*c0|c3=0*c0[a]"),
                     "64x48");
  ASSERT_GT(four.audio.size(), 90000u) << four.run.err;
  auto fl = channel(four.audio, 0), fr = channel(four.audio, 1);
  double secs = static_cast<double>(fl.size()) / 48000.0;
  // A 100 Hz sine crosses zero 200 times a second. Samples taken at a wrong rate or stride would
  // change that count even if the level looked right.
  EXPECT_NEAR(zero_crossings(fl) / secs, 200.0, 4.0);
  for (float v : fr) ASSERT_EQ(v, 0.0f);
}

TEST(Nv12Decode, UnusableInputsLogOneErrorAndSendNothing) {
  // The inputs fail at different stages: the sound file opens but has no picture, while others are
  // refused at opening. In each case the tool still exits with 0, and the failure shows in the log
  // and in the zero counts.
  std::string audio_only = lavfi_media("tone.wav", {"-f", "lavfi", "-i", "sine=d=0.5"});
  std::string random = scratch_dir() + "/random.bin";
  std::vector<uint8_t> noise(64 * 1024);
  uint32_t x = 12345;
  // A fixed seed makes the noise the same on every run, so a failure can be repeated. The top byte
  // is taken because the low bits of such a generator have short periods.
  for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1664525 + 1013904223) >> 24);
  write_bytes(random, noise);
  std::string truncated = scratch_dir() + "/truncated.mp4";
  auto whole = read_bytes(index_clip());
  write_bytes(truncated, std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(whole.size() / 2)));

  struct Case {
    std::string path, error;
  };
  // The concat: case joins two clips that do exist, so its failure comes from the form of the path
  // and not from an absent file. The truncated clip is matched on the bare prefix "avformat_",
  // which accepts a failure at opening as well as one in the later stream analysis.
  const Case cases[] = {
      {audio_only, "no video stream in " + audio_only},
      {"concat:" + index_clip() + "|" + index_clip(), "avformat_open_input"},
      {scratch_dir() + "/missing.mp4", "avformat_open_input"},
      {random, "avformat_open_input"},
      {truncated, "avformat_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto d = decode(c.path, "64x48");
    EXPECT_EQ(d.run.exit_code, 0);
    EXPECT_EQ(d.run.json()["frames"], 0);
    EXPECT_EQ(d.run.json()["audio_floats"], 0);
    EXPECT_NE(d.run.err.find("[ERROR] [av] NV12 decode error for '" + c.path + "': " + c.error), std::string::npos)
        << d.run.err;
  }
}

TEST(Nv12Decode, OpenRefusesAPathWithANulByte) {
  // Cut at the NUL, the path names a file that exists.
  std::string path = index_clip() + std::string(1, '\0') + ".other";
  // The NUL is added as a counted string above because a literal would end at it. The plain open
  // afterwards shows that the clip itself can be opened, so the refusal is due to the NUL.
  auto r = vorn::engine::open_media_input(path);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().alternate().find("NUL"), std::string::npos);
  auto plain = vorn::engine::open_media_input(index_clip());
  EXPECT_TRUE(plain.ok());
}

// The pictures would arrive from another AV1 decoder too, so the choice of decoder is read from
// the log line.
TEST(Nv12Decode, Av1UsesLibdav1d) {
  std::string av1 = testsrc("av1.mkv", "64x64", 0.4, {"-c:v", "libaom-av1", "-cpu-used", "8", "-b:v", "100k"});
  auto d = decode(av1, "64x64");
  EXPECT_GT(d.frames.size(), 0u) << d.run.err;
  EXPECT_NE(d.run.err.find("[INFO] [av] video codec_id 226: using preferred decoder (libdav1d for AV1)"),
            std::string::npos)
      << d.run.err;
}

TEST(Nv12Decode, DroppedReceiverEndsTheThreadAndReleasesTheFile) {
  std::string ten = lavfi_media("ten.mp4", {"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=10", "-f", "lavfi", "-i",
                                        "sine=d=10", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"});
  // The receiver goes away after 3 of about 250 pictures, so most of the clip is still undecoded.
  // Ending within 100 ms then means the thread noticed the loss, and equal descriptor counts mean
  // the input was closed again.
  auto d = decode(ten, "320x180", {"--drop-after", "3"});
  auto j = d.run.json();
  ASSERT_TRUE(j.is_object()) << d.run.out << d.run.err;
  EXPECT_EQ(j["frames"], 3);
  EXPECT_LE(j["ended_ms"].get<int>(), 100);
  EXPECT_EQ(j["open_fds_after"], j["open_fds_before"]);
}

// The preview is refreshed on every sixth picture. Of 25 pictures the last such one is the 24th,
// index 23, and the expected still is made here from that decoded picture with the same sampling
// function.
TEST(Nv12Decode, PreviewHoldsTheLastSixthFrame) {
  std::string clip = testsrc("nob.mp4", "320x180", 1.0, {"-c:v", "libx264", "-bf", "0", "-pix_fmt", "yuv420p"});
  std::string preview = scratch_dir() + "/preview.nv12";
  auto d = decode(clip, "320x180", {"--preview", preview});
  ASSERT_EQ(d.frames.size(), 25u) << d.run.err;
  vorn::engine::PreviewSlot slot;
  const auto& sixth = d.frames[23];  // the 24th frame
  vorn::engine::update_preview_frame(slot, sixth.data(), sixth.size(), 320, 180);
  auto expected = slot.read([](const auto& p) { return p->data; });
  EXPECT_TRUE(read_bytes(preview) == expected);
  // The 25th picture must give a different still; otherwise the match above would not tell which
  // picture the preview came from.
  const auto& last = d.frames[24];
  vorn::engine::update_preview_frame(slot, last.data(), last.size(), 320, 180);
  EXPECT_FALSE(read_bytes(preview) == slot.read([](const auto& p) { return p->data; }));
}

TEST(Nv12Decode, OddStartsAndTinyOutputsStayInBounds) {
  struct Case {
    std::string start, size;
    size_t frame_bytes;
    bool any;
  };
  // frame_bytes is w * h * 3 / 2 in whole numbers: 1x1 gives 1, 3x3 gives 27 / 2 = 13 and 2x2
  // gives 6. A start that is not a number or lies far before the clip still yields pictures, while
  // one far past its end yields none.
  const Case cases[] = {
      {"nan", "1x1", 1, true},
      {"1e300", "0x0", 0, false},
      {"-1e300", "3x3", 13, true},
      {"0", "2x2", 6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + " " + c.size);
    static int n = 0;
    std::string out = scratch_dir() + "/tiny" + std::to_string(n++) + ".nv12";
    auto r = mediacheck({"nv12", "--path", index_clip(), "--start", c.start, "--size", c.size, "--frames", out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    uint64_t frames = r.json()["frames"];
    EXPECT_EQ(frames > 0, c.any);
    // The file must hold exactly the reported pictures, so a write that is too long or too short
    // by a single byte shows.
    EXPECT_EQ(read_bytes(out).size(), frames * c.frame_bytes);
  }
}

}  // namespace

TEST(Nv12Decode, PicturesStandInTheirTrueShape) {
  for (const auto& c : vorn::testing::hd_shape_cases()) {
    const std::string clip = vorn::testing::quarter_marked_clip(c.size, c.sar, c.rotate);
    SCOPED_TRACE(clip);
    auto d = decode(clip, "1920x1080");
    ASSERT_FALSE(d.frames.empty()) << d.run.err;
    // ffmpeg's own luma of the same clip, at the case's width and height, is the reference. The
    // first and the last picture are both held to it, so the shape has to last through the clip.
    const auto ref = vorn::testing::ffmpeg_luma(clip, c.width, c.height);
    EXPECT_EQ(vorn::testing::shape_mismatch(d.frames.front(), 1920, 1080, c, ref), "");
    EXPECT_EQ(vorn::testing::shape_mismatch(d.frames.back(), 1920, 1080, c, ref), "");
  }
}

// With its 16/15 pixels 720x576 is shown as 768x576, which is 120 columns wide at 90 rows and
// stands in columns 20 to 139. If the pixel shape were ignored, the picture would be about 112
// columns wide and column 21 would still be black, so that sample tells the two apart.
TEST(Nv12Decode, PreviewShowsTheTrueShape) {
  // 4:3 PAL on a 16:9 output: the still keeps the bars, 20 of its 160 columns each side.
  const std::string clip = vorn::testing::quarter_marked_clip("720x576", "16/15", 0);
  std::string preview = scratch_dir() + "/shaped_preview.nv12";
  auto d = decode(clip, "1920x1080", {"--preview", preview});
  const auto still = read_bytes(preview);
  ASSERT_EQ(still.size(), vorn::engine::kPreviewBytes) << d.run.err;
  EXPECT_EQ(still[10 * 160 + 19], 16);
  EXPECT_GT(still[10 * 160 + 21], 200);  // the white quarter's top-left
  EXPECT_EQ(still[80 * 160 + 141], 16);
}

TEST(Nv12Decode, DownmixStaysWithinFullScale) {
  // A full-scale tone on every channel of a 5.1 source: the stereo that comes out is a
  // tone no louder than full scale, not one cut flat there.
  for (const char* codec : {"aac", "ac3"}) {
    SCOPED_TRACE(codec);
    const std::string clip = lavfi_media(
        std::string("full51_") + codec + ".mkv",
        {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=1", "-f", "lavfi", "-i",
         "aevalsrc=sin(2*PI*440*t):s=48000:d=1:c=5.1", "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-c:a", codec,
         "-b:a", "384k", "-shortest"});
    auto d = decode(clip, "64x48");
    ASSERT_GT(d.audio.size(), 80000u) << d.run.err;
    float peak = 0.0f;
    size_t at_full_scale = 0;
    for (float v : d.audio) {
      peak = std::max(peak, std::fabs(v));
      // Counts samples that sit at the limit. A peak of 1.0 alone cannot tell a clean tone from a
      // clipped one, because clipping also stops there; the share of such samples can.
      if (std::fabs(v) > 0.999f) ++at_full_scale;
    }
    EXPECT_LE(peak, 1.0f);
    // Guards the other side: a downmix scaled down too far, or silence, would pass the upper
    // bound.
    EXPECT_GT(peak, 0.5f);
    // A codec's own overshoot of the tone may touch full scale at its crests; a downmix left
    // at 1.26 or 1.58 would be cut flat over 40 % of the time.
    EXPECT_LT(at_full_scale, d.audio.size() / 10);
  }
}
