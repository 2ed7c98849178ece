// Re-encoding to access units: the frame-rate choice and the unit pairing in-process, and
// the encode thread end to end through vorn-mediacheck.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/encoder.h"
#include "media_fixture.h"
#include "support/shape_media.h"

using namespace engine_test;
using namespace vorn::engine;

namespace {

// Checks the order of choice: a given rate wins when both its parts are non-zero, then the
// stream's average, then 30/1. A given 0/1 or 25/0 counts as no rate at all, so 25/0 beside an
// average of 30000/1001 yields 30000/1001.
TEST(EncodeFrameRate, GivenThenStreamAverageThen30) {
  const AVRational kNone{0, 0}, k25{25, 1}, kNtsc{30000, 1001};
  struct Case {
    std::optional<FrameRate> given;
    AVRational avg;
    FrameRate expected;
  };
  const Case cases[] = {
      {std::nullopt, kNone, {30, 1}},
      {std::nullopt, k25, {25, 1}},
      {std::nullopt, kNtsc, {30000, 1001}},
      {FrameRate{50, 1}, kNone, {50, 1}},
      {FrameRate{50, 1}, kNtsc, {50, 1}},
      {FrameRate{0, 1}, kNone, {30, 1}},
      {FrameRate{0, 1}, k25, {25, 1}},
      {FrameRate{0, 1}, kNtsc, {30000, 1001}},
      {FrameRate{25, 0}, kNtsc, {30000, 1001}},
  };
  for (const auto& c : cases) {
    auto got = choose_frame_rate(c.given, c.avg);
    EXPECT_EQ(got, c.expected) << (c.given ? c.given->num : 0u) << " " << c.avg.num << "/" << c.avg.den;
  }
}

// An encoder that holds three frames before its first packet and whose packet for one
// frame comes out empty. Packets carry the id of the frame they encode.
class FakeEncoder {
 public:
  // Ids in the tests start at 0, so passing -1 means that no packet comes out empty.
  explicit FakeEncoder(int empty_for) : empty_for_(empty_for) {}
  void send(int id) { held_.push_back(id); }
  void end() { ended_ = true; }
  int receive(AVPacket* p) {
    // With ids 0, 1 and 2 held the answer is EAGAIN; the fourth send makes four, and id 0 comes
    // out. After end() the hold is lifted and the queue runs down to nothing, which is again
    // reported as EAGAIN.
    if (held_.empty() || (!ended_ && held_.size() <= 3)) return AVERROR(EAGAIN);
    int id = held_.front();
    held_.pop_front();
    // This is a success with the packet left untouched, so the drain has to use up the waiting
    // frame of this id even though there is nothing to send.
    if (id == empty_for_) return 0;  // a packet without data
    if (av_new_packet(p, 1) < 0) return AVERROR(ENOMEM);
    p->data[0] = static_cast<uint8_t>(id);
    return 0;
  }

 private:
  std::deque<int> held_;
  int empty_for_;
  bool ended_ = false;
};

// Each frame is filled with its id and each packet carries the id it encodes, so one byte on
// either side shows whether a unit left with the right frame.
TEST(EncodePairing, UnitsKeepTheirFramesThroughBufferingAndDrops) {
  // The capacity is well above the nine units that come out, because nothing reads the channel
  // until both drains are done.
  auto [tx, rx] = vorn::bounded_channel<EncodedUnit>(64);
  FakeEncoder enc(/*empty_for=*/4);
  PendingFrames pending;
  PacketSource source = [&](AVPacket* p) { return enc.receive(p); };
  std::vector<size_t> pending_after_send;
  for (int id = 0; id < 10; ++id) {
    enc.send(id);
    pending.push_back(Nv12Frame(6, static_cast<uint8_t>(id)));
    // The frame is queued before the drain runs, since the drain pairs packets with waiting
    // frames. From the fourth send on, each round takes one frame out, so the queue stays at
    // three.
    ASSERT_TRUE(drain_encoder_packets(source, nullptr, pending, tx));
    pending_after_send.push_back(pending.size());
  }
  EXPECT_EQ(pending_after_send[2], 3u);  // nothing out before the fourth frame
  // Ten sends released ids 0 to 6 and left 7, 8 and 9 held. Ending the encoder lets those three
  // out, and the next drain must leave no frame waiting.
  enc.end();
  ASSERT_TRUE(drain_encoder_packets(source, nullptr, pending, tx));
  EXPECT_TRUE(pending.empty());
  tx = {};

  std::vector<int> ids;
  while (auto u = rx.try_recv()) {
    ASSERT_EQ(u->data.size(), 1u);
    ASSERT_TRUE(u->raw);
    EXPECT_EQ((*u->raw)[0], u->data[0]) << "unit paired with the wrong frame";
    ids.push_back(u->data[0]);
  }
  // Only 4 is missing. Had its empty packet left frame 4 in the queue, unit 5 would have gone out
  // with frame 4 and every later pair would be off by one.
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 3, 5, 6, 7, 8, 9}));
}

TEST(EncodePairing, GoneReceiverStopsTheDrain) {
  auto [tx, rx] = vorn::bounded_channel<EncodedUnit>(4);
  // The receiver closes before anything is sent. Five frames against a hold of three make ids 0
  // and 1 available, so the drain does reach a send that fails and has to return false.
  rx.close();
  FakeEncoder enc(-1);
  PendingFrames pending;
  for (int id = 0; id < 5; ++id) {
    enc.send(id);
    pending.push_back(Nv12Frame(6, static_cast<uint8_t>(id)));
  }
  EXPECT_FALSE(drain_encoder_packets([&](AVPacket* p) { return enc.receive(p); }, nullptr, pending, tx));
}

// ---- end to end ----

std::string moving_clip() {
  return lavfi_media("moving.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=3", "-c:v", "libx264", "-pix_fmt",
                                "yuv420p"});
}

// What one run of the tool left behind: its result, the path of the encoded stream and the raw
// pictures in the order written. Index k in raw is compared with picture k of the decoded stream.
struct Encoded {
  RunResult run;
  std::string units_path;
  std::vector<std::vector<uint8_t>> raw;
};

Encoded encode(const std::vector<std::string>& extra, unsigned w, unsigned h, const std::string& ext = "h264",
               const std::vector<std::string>& env = {}) {
  // The counter gives each call file names of its own, so a test that encodes several times never
  // reads the output of an earlier run. It has no lock, so calls must not overlap.
  static int n = 0;
  std::string base = scratch_dir() + "/enc" + std::to_string(n++);
  Encoded e;
  e.units_path = base + "." + ext;
  std::vector<std::string> args = {"encode",         "--size",  std::to_string(w) + "x" + std::to_string(h),
                                   "--bitrate",      "4000",    "--gop",
                                   "30",             "--units", e.units_path,
                                   "--raw",          base + ".nv12"};
  args.insert(args.end(), extra.begin(), extra.end());
  e.run = mediacheck(args, env);
  auto bytes = read_bytes(base + ".nv12");
  const size_t fs = nv12_size(w, h);
  // Only whole pictures are taken and a cut-off tail is dropped. At 320x180 a picture is 320 × 180
  // × 3 / 2 = 86400 bytes. When the run wrote no raw file, the bytes are empty and so is raw.
  for (size_t off = 0; off + fs <= bytes.size(); off += fs) {
    e.raw.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(off), bytes.begin() + static_cast<ptrdiff_t>(off + fs));
  }
  return e;
}

// Takes a bare encoded stream or a media file alike. No scaling is asked for, so w and h must be
// the picture size in the file; otherwise the output is cut at the wrong places.
std::vector<std::vector<uint8_t>> decode_units(const std::string& path, unsigned w, unsigned h) {
  std::string out = path + ".decoded.nv12";
  // The -y matters because the hand-over test decodes the same clip for several cases, and ffmpeg
  // would refuse to write over the earlier output.
  auto r = run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path, "-f", "rawvideo", "-pix_fmt", "nv12", out});
  // A failed decode is recorded here but does not stop the caller, which gets the frames that were
  // written, perhaps none.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto bytes = read_bytes(out);
  std::vector<std::vector<uint8_t>> frames;
  const size_t fs = nv12_size(w, h);
  for (size_t off = 0; off + fs <= bytes.size(); off += fs) {
    frames.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(off), bytes.begin() + static_cast<ptrdiff_t>(off + fs));
  }
  return frames;
}

// Over the luma plane, where a frame shifted by one shows.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // NV12 holds w × h luma bytes followed by half as many of chroma, so luma is two thirds: 57600
  // of 86400 at 320x180. The second picture must be at least that long.
  const size_t luma = a.size() * 2 / 3;
  uint64_t se = 0;
  for (size_t i = 0; i < luma; ++i) {
    int d = int{a[i]} - int{b[i]};
    se += static_cast<uint64_t>(d * d);
  }
  double mse = static_cast<double>(se) / static_cast<double>(luma);
  // Identical pictures would divide by zero, so they get a fixed 99. A mean square error of 65.025
  // gives 65025 / 65.025 = 1000, which is 30 dB, the floor that the pairing checks use.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
  return n;
}

// Every decoded unit matches its own raw frame best.
void expect_paired(const Encoded& e, unsigned w, unsigned h) {
  auto decoded = decode_units(e.units_path, w, h);
  auto j = e.run.json();
  ASSERT_EQ(decoded.size(), j["units"].get<size_t>());
  // The raw file is expected to be shorter than the stream by the flush units. Since indexes are
  // compared directly, the pictures without a raw partner have to be the last ones.
  ASSERT_EQ(e.raw.size(), decoded.size() - j["flush_units"].get<size_t>());
  // Without a lower limit, a run that produced next to nothing would pass the loop below.
  ASSERT_GT(e.raw.size(), 10u);
  for (size_t k = 0; k < e.raw.size(); ++k) {
    // Quality alone would not reveal a shift by one in a slowly moving picture, so the own frame
    // must also beat both neighbours strictly. The first and last frames have only one neighbour
    // to beat.
    double own = psnr(decoded[k], e.raw[k]);
    EXPECT_GT(own, 30.0) << k;
    if (k > 0) {
      EXPECT_GT(own, psnr(decoded[k], e.raw[k - 1])) << k;
    }
    if (k + 1 < e.raw.size()) {
      EXPECT_GT(own, psnr(decoded[k], e.raw[k + 1])) << k;
    }
  }
}

TEST(EncodeThread, Libx264UnitsArePairedWithTheirFrames) {
  // The variable's name without "=" removes it from the tool's environment, so the check for no
  // jitter lines holds even when the shell running the tests has it set.
  auto e = encode({"--path", moving_clip(), "--encoder", "libx264", "--end", "1.6"}, 1280, 720, "h264",
                  {"KVQ_JITTER_LOG"});
  ASSERT_EQ(e.run.exit_code, 0) << e.run.err;
  EXPECT_NE(e.run.err.find("[INFO] [av] opening encoder: libx264 vaapi=false 1280x720 25/1"), std::string::npos)
      << e.run.err;
  EXPECT_TRUE(std::regex_search(e.run.err, std::regex(R"(\[av\] encoder context opened: libx264 \(avcodec_open took \d+\.\d ms\))")))
      << e.run.err;
  // The first count shows that the line is logged once whatever its pts, the second that this one
  // line carries pts 1.
  EXPECT_EQ(count(e.run.err, "[av] encoded first AU sent"), 1u);
  EXPECT_EQ(count(e.run.err, "[av] encoded first AU sent (frame_pts=1)"), 1u);
  EXPECT_EQ(count(e.run.err, "[KVQ-JITTER]"), 0u);
  expect_paired(e, 1280, 720);
}

TEST(EncodeThread, Libx265UnitsAreAnnexBAndPaired) {
  auto e = encode({"--path", moving_clip(), "--encoder", "libx265", "--hevc", "--end", "1.6"}, 640, 360, "h265");
  ASSERT_EQ(e.run.exit_code, 0) << e.run.err;
  auto bytes = read_bytes(e.units_path);
  ASSERT_GT(bytes.size(), 4u);
  // Annex B starts a unit with the start code 00 00 00 01, where the MP4 form would have the
  // unit's length.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
  expect_paired(e, 640, 360);
}

TEST(EncodeThread, StartOutPointAndGivenRate) {
  auto e = encode({"--path", moving_clip(), "--encoder", "libx264", "--start", "1", "--end", "2", "--fps", "30000/1001"},
                  320, 180);
  ASSERT_EQ(e.run.exit_code, 0) << e.run.err;
  // The slots of the given rate from the start to the one before the out point, all
  // flushed out: 1.0 s at 30000/1001.
  EXPECT_EQ(e.run.json()["units"], 30);
  // Slot 29 lies at 29 × 1001 / 30000 = 0.968 s and slot 30 at 1.001 s, past the end, which leaves
  // 30. Decoding counts the pictures in the stream itself, apart from the tool's own number.
  EXPECT_EQ(decode_units(e.units_path, 320, 180).size(), 30u);
  EXPECT_NE(e.run.err.find("[av] opening encoder: libx264 vaapi=false 320x180 30000/1001"), std::string::npos);
}

// The encode thread's first picture comes from a decoder of its own, and the frame-threaded
// decoder taking over after it must neither repeat nor lose a picture: every picture handed
// over is the source's next one, from the picture displayed at the start to the one before
// the out point. B-frames reorder, so a slip at the hand-over shows.
TEST(EncodeThread, PicturesFollowTheSourceAcrossTheDecoderHandOver) {
  const std::string bframes = lavfi_media(
      "bframes.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=4", "-f", "lavfi", "-i", "sine=f=440:d=4",
                      "-c:v", "libx264", "-g", "50", "-bf", "3", "-pix_fmt", "yuv420p", "-shortest"});
  // Only two pictures exist, so the input runs out while the first decoder is still in charge.
  const std::string two = lavfi_media("two_pictures.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=1", "-frames:v",
                                                       "2", "-c:v", "libx264", "-bf", "3", "-pix_fmt", "yuv420p"});
  // At 25 pictures a second, first is the start time × 25 rounded down and last is the end time ×
  // 25 less one. A start of 2.3 s gives 57.5, so picture 57 is on display, and an end of 3 s gives
  // 74.
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> args;
    size_t first, last;  // source picture numbers
  };
  const std::vector<Case> cases = {
      {"from the top", bframes, {"--end", "1"}, 0, 24},
      {"start past the keyframe: pictures skipped first", bframes, {"--start", "1", "--end", "2"}, 25, 49},
      // The keyframe is at 2.0 s: the pictures up to 2.28 s are the decode's pre-roll.
      {"start between pictures, past the keyframe", bframes, {"--start", "2.3", "--end", "3"}, 57, 74},
      {"input ends before the hand-over", two, {}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--path", c.path, "--encoder", "libx264"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto e = encode(args, 320, 180);
    ASSERT_EQ(e.run.exit_code, 0) << e.run.err;
    // The output size equals the clip's, so the pictures should match ffmpeg's own decode byte for
    // byte and can be looked up by equality rather than by likeness.
    const auto source = decode_units(c.path, 320, 180);
    std::vector<size_t> seen;
    for (const auto& raw : e.raw) {
      auto it = std::find(source.begin(), source.end(), raw);
      ASSERT_NE(it, source.end()) << "picture " << seen.size() << " is none of the source's";
      seen.push_back(static_cast<size_t>(it - source.begin()));
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), c.first);
    EXPECT_EQ(seen.back(), c.last);
    // A repeated picture would show as a step of 0 and a lost one as a step of 2. Together with
    // the checks on both ends, this fixes the whole sequence.
    for (size_t k = 1; k < seen.size(); ++k) EXPECT_EQ(seen[k], seen[k - 1] + 1) << "at picture " << k;
  }
}

TEST(EncodeThread, JitterLogWhenTheVariableIsSetEvenEmpty) {
  // With "=" and nothing after it the variable is set but empty, unlike the bare name, which
  // unsets it. The end at 0.12 s keeps this large encode to 0.12 × 25 = 3 pictures.
  auto e = encode({"--path", moving_clip(), "--encoder", "libx265", "--hevc", "--end", "0.12"}, 3840, 2160, "h265",
                  {"KVQ_JITTER_LOG="});
  ASSERT_EQ(e.run.exit_code, 0) << e.run.err;
  std::istringstream lines(e.run.err);
  std::regex line(R"(^\d\d:\d\d:\d\d \[WARN\] \[KVQ-JITTER\] producer f\d+: dec=\d+\.\d scale=\d+\.\d enc=\d+\.\d total=\d+\.\dms$)");
  int matched = 0;
  for (std::string l; std::getline(lines, l);) {
    if (l.find("KVQ-JITTER") == std::string::npos) continue;
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    ++matched;
  }
  // The loop skips other lines, so without this check a log with no jitter lines would pass.
  EXPECT_GT(matched, 0) << e.run.err;
}

TEST(EncodeThread, SetupFailuresLogOneErrorAndSendNothing) {
  std::string tone = lavfi_media("tone_only.wav", {"-f", "lavfi", "-i", "sine=d=0.5"});
  struct Case {
    std::vector<std::string> args;
    std::string path, error;
  };
  // The h264_vaapi and h264_nvenc rows need a machine where those encoders cannot be opened. Their
  // texts are only the start of the message, as what follows depends on the system.
  const Case cases[] = {
      {{"--encoder", "h264_foo"}, moving_clip(), "encoder h264_foo not found in static build"},
      {{"--encoder", "h264_vaapi", "--vaapi"}, moving_clip(), "VAAPI device open failed: "},
      {{"--encoder", "h264_nvenc"}, moving_clip(), "avcodec_open2"},
      {{"--encoder", "libx264"}, tone, "no video stream in " + tone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args = {"--path", c.path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto e = encode(args, 320, 180);
    auto j = e.run.json();
    ASSERT_TRUE(j.is_object()) << e.run.out << e.run.err;
    EXPECT_EQ(j["units"], 0);
    EXPECT_EQ(count(e.run.err, "[ERROR]"), 1u) << e.run.err;
    EXPECT_NE(e.run.err.find("[ERROR] [av] encoded decode error for '" + c.path + "': " + c.error), std::string::npos)
        << e.run.err;
    // Each failure happens at a different stage of the setup, so equal counts show that whatever
    // was opened before that point is closed again.
    EXPECT_EQ(j["open_fds_after"], j["open_fds_before"]);
  }
}

// A picture goes out raw beside its unit only while someone takes it raw, asked picture by
// picture, and a raw picture is always its own unit's.
TEST(EncodeThread, RawPicturesOnlyWhileSomeoneTakesThem) {
  auto [units_tx, units_rx] = vorn::bounded_channel<EncodedUnit>(256);
  // The clip has only a video stream, so nothing reads the sound receiver.
  auto [sound_tx, sound_rx] = vorn::bounded_channel<AudioChunk>(64);
  EncodeJob job;
  job.path = moving_clip();
  job.encoder_name = "libx264";
  job.unit_sender = std::move(units_tx);
  job.audio_sender = std::move(sound_tx);
  job.end_secs = 1.0;
  job.out_width = 320;
  job.out_height = 180;
  job.bitrate_kbps = 1000;
  job.gop = 30;
  int asked = 0;
  // This runs on the encode thread and counts in a plain int, so the test reads asked only after
  // join(). Calls 1 to 10 answer false and call 11 true, making index 10 the first unit with a raw
  // picture.
  job.raw_wanted = [&asked] { return ++asked > 10; };  // a reader joins at the eleventh picture
  // The job takes both senders along, so the test keeps none that could hold the receive loop open
  // once the thread is done.
  std::thread t(encoded_decode_thread, std::move(job));
  std::vector<EncodedUnit> units;
  while (auto u = units_rx.recv()) units.push_back(std::move(*u));
  t.join();
  ASSERT_EQ(units.size(), static_cast<size_t>(asked));
  ASSERT_GT(units.size(), 20u);
  for (size_t k = 0; k < units.size(); ++k) {
    EXPECT_EQ(units[k].raw.has_value(), k >= 10) << k;
    if (units[k].raw) {
      EXPECT_EQ(units[k].raw->size(), nv12_size(320, 180)) << k;
    }
  }
  // Pairing: unit k decodes closest to the raw picture handed over with it.
  std::string stream = scratch_dir() + "/raw_wanted.h264";
  {
    // The enclosing block closes the file, and so writes out its buffer, before ffmpeg reads it.
    std::ofstream f(stream, std::ios::binary);
    for (const auto& u : units)
      f.write(reinterpret_cast<const char*>(u.data.data()), static_cast<std::streamsize>(u.data.size()));
  }
  auto decoded = decode_units(stream, 320, 180);
  ASSERT_EQ(decoded.size(), units.size());
  // Unit 10 is the first with a raw picture, so 11 is the first index whose predecessor can be
  // compared as well.
  for (size_t k = 11; k + 1 < units.size(); ++k) {
    const double own = psnr(decoded[k], *units[k].raw);
    EXPECT_GT(own, psnr(decoded[k], *units[k - 1].raw)) << k;
    EXPECT_GT(own, psnr(decoded[k], *units[k + 1].raw)) << k;
  }
}

TEST(EncodeThread, DroppedReceiverEndsQuicklyWithoutLeaks) {
  std::string ten = lavfi_media("ten_enc.mp4", {"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=10", "-c:v", "libx264",
                                            "-preset", "ultrafast"});
  auto e = encode({"--path", ten, "--encoder", "libx264", "--drop-after", "5"}, 640, 360);
  auto j = e.run.json();
  ASSERT_TRUE(j.is_object()) << e.run.out << e.run.err;
  // The clip holds 10 × 25 = 250 pictures, so nearly all the work is still ahead when the receiver
  // goes away.
  EXPECT_EQ(j["units"], 5);
  EXPECT_LE(j["ended_ms"].get<int>(), 200);
  EXPECT_EQ(j["open_fds_after"], j["open_fds_before"]);
}

}  // namespace

TEST(EncodeThread, PicturesAreEncodedInTheirTrueShape) {
  // The pictures go through the encoder's own input frame here: the 4:3 source centred,
  // the phone file turned upright.
  for (size_t i : {1u, 2u}) {
    const auto& c = vorn::testing::hd_shape_cases()[i];
    const std::string clip = vorn::testing::quarter_marked_clip(c.size, c.sar, c.rotate);
    SCOPED_TRACE(clip);
    auto e = encode({"--path", clip, "--encoder", "libx264"}, 1920, 1080);
    ASSERT_FALSE(e.raw.empty()) << e.run.err;
    const auto ref = vorn::testing::ffmpeg_luma(clip, c.width, c.height);
    // The raw picture is checked for shape first, then the decoded one against the raw, so the
    // right shape is shown to reach the encoded stream too.
    EXPECT_EQ(vorn::testing::shape_mismatch(e.raw.front(), 1920, 1080, c, ref), "");
    const auto decoded = decode_units(e.units_path, 1920, 1080);
    ASSERT_FALSE(decoded.empty());
    EXPECT_GT(psnr(decoded.front(), e.raw.front()), 30.0);
  }
}
