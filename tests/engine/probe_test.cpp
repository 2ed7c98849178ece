// The frame-rate and decodability probes, through vorn-mediacheck.
#include <gtest/gtest.h>

#include <string>

#include "media_fixture.h"

using namespace engine_test;

namespace {

// `codec` decides the real format, so the name does not bind it: the AVI helper below asks for
// mpeg4. The rate goes through as text, which keeps 30000/1001 an exact fraction.
std::string h264_clip(const std::string& name, const std::string& rate, std::vector<std::string> codec) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=" + rate + ":d=1"};
  args.insert(args.end(), codec.begin(), codec.end());
  return lavfi_media(name, args);
}

// Stream 0 is a single MJPEG picture (no average rate), stream 1 H.264 at 25/1.
std::string two_video_streams() {
  std::string jpeg = lavfi_media("still.jpg", {"-f", "lavfi", "-i", "testsrc2=s=64x48:d=0.04", "-frames:v", "1"});
  std::string h264 = h264_clip("rate25.mp4", "25", {"-c:v", "libx264"});
  return lavfi_media("two.nut", {"-i", jpeg, "-i", h264, "-map", "0:v", "-map", "1:v", "-c", "copy"});
}

// An mpeg4 AVI whose codec tags are overwritten, so no decoder is found for it.
std::string unknown_codec_avi() {
  std::string avi = h264_clip("mpeg4.avi", "25", {"-c:v", "mpeg4", "-vtag", "FMP4"});
  std::string patched = scratch_dir() + "/zzzz.avi";
  auto bytes = read_bytes(avi);
  int replaced = 0;
  // The tag can occur more than once in the file, so the scan runs to the end, and i + 4 <= size
  // keeps the four-byte comparison inside the buffer.
  for (size_t i = 0; i + 4 <= bytes.size(); ++i) {
    if (std::equal(bytes.begin() + static_cast<ptrdiff_t>(i), bytes.begin() + static_cast<ptrdiff_t>(i + 4),
                   "FMP4")) {
      std::copy_n("ZZZZ", 4, bytes.begin() + static_cast<ptrdiff_t>(i));
      ++replaced;
    }
  }
  // Without a replacement the file would still be plain mpeg4 and the "false" expected of it would
  // mean nothing.
  EXPECT_GT(replaced, 0);
  write_bytes(patched, bytes);
  return patched;
}

std::string random_bytes() {
  std::string path = scratch_dir() + "/noise.bin";
  std::vector<uint8_t> noise(32 * 1024);
  uint32_t x = 987654;
  for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  write_bytes(path, noise);
  return path;
}

std::string audio_file() { return lavfi_media("sound.m4a", {"-f", "lavfi", "-i", "sine=d=0.5", "-c:a", "aac"}); }

struct ProbeCase {
  std::string file;
  std::string expected;
};

// The answer is on standard output alone: even for an absent file the exit code is 0 and the error
// output stays empty.
void expect_probe(const std::string& cmd, const std::vector<ProbeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(cmd + " " + c.file);
    auto r = mediacheck({cmd, c.file});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.expected + "\n");
    EXPECT_EQ(r.err, "");
  }
}

// A video stream without a rate is passed over for one that has it, hence 25/1 from the second
// stream. With no usable rate at all the answer is 30/1.
TEST(Probes, FrameRate) {
  expect_probe("fps", {
                          {h264_clip("ntsc.mp4", "30000/1001", {"-c:v", "libx264"}), "30000/1001"},
                          {two_video_streams(), "25/1"},
                          {audio_file(), "30/1"},
                          {scratch_dir() + "/absent.mp4", "30/1"},
                      });
}

// A file with sound and no picture counts as decodable; a container that opens but whose video has
// no decoder does not.
TEST(Probes, Decodable) {
  expect_probe("decodable", {
                                {h264_clip("bframes.mp4", "25", {"-c:v", "libx264", "-bf", "3"}), "true"},
                                {audio_file(), "true"},
                                {scratch_dir() + "/absent.mp4", "false"},
                                {random_bytes(), "false"},
                                {unknown_codec_avi(), "false"},
                            });
}

}  // namespace
