// The frame grab on real clips: which pictures it takes from the in point, that they are
// the pictures the playout's own decoder yields there, and what it does with bad input.
#include <cmath>
#include <thread>

#include "engine/av.h"
#include "outputs/frame_grab.h"
#include "output_fixture.h"
#include "raw_clips.h"
#include "support/log_capture.h"

using namespace outtest;

namespace {

// The first `n` frames the decode thread delivers from `start`.
std::vector<Nv12Frame> decoded(const std::string& path, double start, uint32_t w, uint32_t h, size_t n) {
  auto [vtx, vrx] = vorn::bounded_channel<Nv12Frame>(64);
  auto [atx, arx] = vorn::bounded_channel<vorn::engine::AudioChunk>(1024);
  vorn::engine::Nv12DecodeJob job{.path = path,
                                  .video_sender = std::move(vtx),
                                  .audio_sender = std::move(atx),
                                  .start_secs = start,
                                  .out_width = w,
                                  .out_height = h};
  std::thread t([job = std::move(job)]() mutable { vorn::engine::nv12_decode_thread(std::move(job)); });
  std::vector<Nv12Frame> out;
  while (out.size() < n) {
    auto f = vrx.recv();
    if (!f) break;
    out.push_back(std::move(*f));
  }
  vrx = {};  // the thread's next send fails and it ends
  t.join();
  return out;
}

std::vector<int> indices(const GrabbedFrames& frames) {
  std::vector<int> out;
  for (auto& f : frames) out.push_back(frame_index(f));
  return out;
}

std::vector<int> run_of_indices(int first, int count) {
  std::vector<int> out;
  for (int i = 0; i < count; ++i) out.push_back((first + i) % 200);
  return out;
}

}  // namespace

TEST(FrameGrab, TakesFifteenPicturesFromHalfASecondBeforeTheInPoint) {
  const auto& c = raw_clips();
  struct Row {
    const char* what;
    double start;
    std::vector<int> expected;
  } rows[] = {
      {"in point 0: the first pictures", 0.0, run_of_indices(0, 15)},
      // The seek lands on the keyframe at 8 s; pictures before 9.5 s are skipped.
      {"in point 10 behind the keyframe at 8", 10.0, run_of_indices(285, 15)},
      {"not a number seeks to the start", std::nan(""), run_of_indices(0, 15)},
      {"far before the start", -1e300, run_of_indices(0, 15)},
      {"far past the end", 1e300, {}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto frames = grab_frames_task(c.indexed, r.start, 64, 48);
    EXPECT_EQ(indices(frames), r.expected);
    for (auto& f : frames) EXPECT_EQ(f.size(), vorn::engine::nv12_size(64, 48));
  }
}

TEST(FrameGrab, ThePicturesAreThoseThePlayoutDecoderYields) {
  const auto& c = raw_clips();
  // Scaled and placed on black exactly as the decode thread does it.
  auto grabbed = grab_frames_task(c.av, 0.0, 96, 90);
  ASSERT_EQ(grabbed.size(), kGrabFrames);
  EXPECT_EQ(grabbed, decoded(c.av, 0.0, 96, 90, kGrabFrames));

  // A clip shorter than the grab: what the decoder gave before the input ended, the
  // pictures it still held are not waited for.
  auto few = grab_frames_task(c.short_clip, 0.0, 64, 48);
  auto all = decoded(c.short_clip, 0.0, 64, 48, 100);
  ASSERT_EQ(all.size(), 10u);
  ASSERT_LT(few.size(), all.size());
  EXPECT_EQ(few, std::vector<Nv12Frame>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(few.size())));
}

TEST(FrameGrab, BadInputGivesNothingAndSaysNothing) {
  const auto& c = raw_clips();
  vorn::testing::LogCapture log({"vorn_ziru::av", "vorn_ziru::kvq"});
  for (const std::string& path : {c.dir.path().string() + "/missing.mp4", c.audio_only, c.dir.path().string(),
                                  std::string("file:") + c.av, std::string("")}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(grab_frames_task(path, 0.0, 64, 48).empty());
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST(FrameGrab, TheReplyComesOnceAndAnAbandonedGrabIsHarmless) {
  const auto& c = raw_clips();
  auto reply = spawn_frame_grab(c.av, 1.0, 96, 90);
  auto frames = reply.recv_until(Clock::now() + 3s);
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->size(), kGrabFrames);
  vorn::RecvStatus st;
  EXPECT_FALSE(reply.recv_until(Clock::now() + 100ms, &st));
  EXPECT_EQ(st, vorn::RecvStatus::Closed);

  auto missing = spawn_frame_grab(c.dir.path().string() + "/missing.mp4", 0.0, 96, 90);
  auto none = missing.recv_until(Clock::now() + 3s);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Dropped before it finishes: the decode runs to its end and its list is discarded.
  for (int i = 0; i < 4; ++i) (void)spawn_frame_grab(c.av, 0.0, 320, 180);
  auto last = spawn_frame_grab(c.av, 0.0, 96, 90);
  EXPECT_TRUE(last.recv_until(Clock::now() + 3s));
}
