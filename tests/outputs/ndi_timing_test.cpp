// What a video clip's timing and shape come to at the NDI runtime: sound and picture of the
// same instant together whatever the file's streams do, frame-accurate in and out points in
// every loop run with seamless joints, the true shape of the picture, and black soon after
// a Stop or the clip's end.
#include <algorithm>
#include <cmath>

#include "support/sanitizer_time.h"
#include "ndi_fixture.h"
#include "ndi_sync.h"

using namespace nditest;

namespace {

// Plays `request` and waits for its end; the records it brought.
std::vector<json> play_to_end(Running& r, json request, std::chrono::seconds timeout = 10s) {
  const size_t before = r.env.records().size();
  r.play(std::move(request));
  EXPECT_TRUE(r.h().wait_event("ndi-clip-ended", timeout)) << "the clip never ended";
  auto all = r.env.records();
  return std::vector<json>(all.begin() + static_cast<ptrdiff_t>(std::min(before, all.size())), all.end());
}

// The 0.0 level that follows a Stop (the clip's own levels come before it).
bool stopped(Running& r) {
  const auto deadline = Clock::now() + 3s;
  while (Clock::now() < deadline) {
    auto e = r.h().wait_event("ndi-audio-level", 500ms);
    if (e && e->get<double>() == 0.0) return true;
  }
  return false;
}

// 4 s at 30/1 whose picture says its frame number (grey 16 + 2n, kept exactly), keyframes
// every 12 frames, and a tone for exactly frame 30 (1.0 s to 1.0333 s).
const std::string& numbered_clip() {
  static TempDir dir;
  static const std::string path = (dir.path() / "numbered.mp4").string();
  static const bool made = ndisync::ffmpeg(
      "-f lavfi -i \"color=c=black:s=64x36:r=30:d=4,format=gray,geq=lum='16+2*N'\" "
      "-f lavfi -i \"aevalsrc='if(gte(t,1)*lt(t,1+1/30),0.8*sin(2*PI*1000*t),0)':s=48000:d=4\" -ac 2 "
      "-c:v libx264 -qp 0 -g 12 -pix_fmt yuv420p -c:a aac '" + path + "'");
  EXPECT_TRUE(made);
  return path;
}

// The grey level comes back as it went in (the range conversions there and back cancel).
int frame_number(const json& picture) {
  return static_cast<int>(std::lround((picture["centre"][2].get<double>() - 16) / 2));
}

constexpr int64_t kPeriod30 = 33'333'333;

// Pictures of a looping clip from `before` on, until `runs` whole runs of first..last have
// gone, then a Stop: every run has its frames in order, each with its sound block, and no
// slot of the clock goes without a picture (a freeze) at a joint: from the last pictures of
// a run to the first ones of the next. (Elsewhere a machine busy enough to hold a process
// back for a frame interval does so whatever the playout does.)
void expect_seamless_loop(Running& r, const json& request, int first, int last, size_t runs,
                          std::chrono::seconds timeout = 20s) {
  const size_t before = r.env.records().size();
  r.play(request);
  const size_t per_run = static_cast<size_t>(last - first + 1);
  auto pictures_since = [&](const std::vector<json>& all) {
    size_t n = 0;
    for (size_t i = before; i < all.size(); ++i) n += is_clip_picture(all[i]);
    return n;
  };
  ASSERT_TRUE(r.env.wait_capture([&](const std::vector<json>& all) { return pictures_since(all) >= runs * per_run + 2; },
                                 timeout));
  r.send("stop");
  ASSERT_TRUE(stopped(r));
  auto all = r.env.records();
  std::vector<json> run(all.begin() + static_cast<ptrdiff_t>(before), all.end());
  expect_no_violation(run);

  size_t i = 0;
  while (i < run.size() && !is_clip_picture(run[i])) ++i;
  ASSERT_LT(i, run.size());
  int expected = first;
  size_t joints = 0, pictures = 0;
  int64_t previous_slot = 0, longest_gap = 0;
  int gap_before = -1;  // the frame that came late
  size_t last_picture = i;  // the stop may come between a picture and its sound: its sound is not judged
  for (size_t k = i; k < run.size(); ++k)
    if (is_clip_picture(run[k])) last_picture = k;
  for (; i < last_picture && is_clip_picture(run[i]); ++pictures) {
    const json& picture = run[i];
    ASSERT_EQ(frame_number(picture), expected) << "picture " << pictures;
    const int64_t slot = picture["due_ns"];
    const bool near_joint = expected <= first + 1 || expected >= last - 1;
    if (previous_slot && near_joint && slot - previous_slot > longest_gap) {
      longest_gap = slot - previous_slot;
      gap_before = expected;
    }
    previous_slot = slot;
    // One sound block after every picture (30/1: a block a picture), the tone in the one
    // that starts with frame 30, at its first sample, and silence away from it.
    ++i;
    ASSERT_EQ(run[i]["type"], "audio") << "no sound after picture " << pictures;
    if (expected == 30) {
      ASSERT_FALSE(run[i]["onset"].is_null()) << "no tone with frame 30 in picture " << pictures;
      EXPECT_LE(run[i]["onset"].get<int>(), 48);
    } else if (std::abs(expected - 30) > 1) {  // the codec's ringing may touch the blocks beside it
      EXPECT_TRUE(run[i]["onset"].is_null()) << "sound at frame " << expected;
    }
    ++i;
    if (expected == last) ++joints;
    expected = expected == last ? first : expected + 1;
  }
  EXPECT_GE(joints, runs);
  // A missed slot shows the picture before for two intervals.
  EXPECT_LT(longest_gap, kPeriod30 * 3 / 2 + test_support::kInstrumentedStallNs) << "a picture held " << longest_gap / 1e6 << " ms before frame " << gap_before << " (picture "
                                               << pictures << " in all)";
}

}  // namespace

TEST(NdiClipTiming, SoundAndPictureOfTheSameInstantReachTheRuntimeTogether) {
  TempDir dir;
  const auto clips = ndisync::make_sync_clips(dir.path());
  ASSERT_FALSE(clips.empty()) << "ffmpeg could not make the sync clips";
  Running r(/*clocked=*/true);
  for (const auto& clip : clips) {
    SCOPED_TRACE(clip.name);
    auto records = play_to_end(r, {{"path", clip.path}, {"id", clip.name}, {"fps", {clip.fps, 1}}});
    expect_no_violation(records);
    const auto m = ndisync::measure_sync(records, clip.fps);
    EXPECT_EQ(m.flashes, 2u);
    EXPECT_EQ(m.beeps, m.flashes);
    ASSERT_EQ(m.pairs.size(), m.flashes);
    // On the clip's own timeline as handed over, within the 5 ms lip sync; by the moments
    // the runtime got them, within a frame interval even on a busy machine.
    EXPECT_LE(m.worst_by_order_ms(), 5.0);
    EXPECT_LE(m.worst_by_time_ms(), 1000.0 / clip.fps);
  }
}

TEST(NdiClipTiming, InAndOutPointsHoldInEveryLoopRunAndTheJointsAreSeamless) {
  const std::string clip = numbered_clip();
  struct Case {
    std::optional<double> in, out;
    int first, last;  // the frames of each run
  };
  // In between keyframes, in on a keyframe (36), and the whole clip.
  const std::vector<Case> cases = {{1.0, 3.0, 30, 89}, {1.2, 3.2, 36, 95}, {std::nullopt, std::nullopt, 0, 119}};
  Running r(/*clocked=*/true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    json request = {{"path", clip}, {"id", "loop"}, {"loop", true}, {"fps", {30, 1}}};
    if (c.in) request["start"] = request["in"] = *c.in;
    if (c.out) request["end"] = *c.out;
    expect_seamless_loop(r, request, c.first, c.last, 2);
  }
}

// An ffmpeg that takes longer to its first picture than a run of the loop lasts (a short
// loop on a busy machine): the next runs are under way early enough, and every joint is
// seamless once the output has seen how long ffmpeg takes.
TEST(NdiClipTiming, JointsStaySeamlessWhenFfmpegStartsSlowerThanARunLasts) {
  const std::string clip = numbered_clip();
  Running r(/*clocked=*/true, /*copied=*/true, {{"VORN_TEST_FFMPEG_DELAY", "1.2"}});
  // Any clip shows the output how long ffmpeg takes here.
  play_to_end(r, {{"path", clip}, {"id", "first"}, {"start", 1.0}, {"end", 1.2}, {"fps", {30, 1}}}, 20s);
  // Runs of 0.7 s.
  expect_seamless_loop(r, {{"path", clip}, {"id", "short"}, {"start", 1.0}, {"in", 1.0}, {"end", 1.7}, {"loop", true},
                           {"fps", {30, 1}}},
                       30, 50, 4, 40s);
}

TEST(NdiClipTiming, PicturesTakeTheirTrueShape) {
  TempDir dir;
  struct Case {
    std::string name, make;
    json box;  // [x0, y0, x1, y1) of the picture in 320x180
  };
  const std::string grey = "-f lavfi -i color=c=gray:r=25:d=1:s=";
  const std::string enc = " -c:v libx264 -preset ultrafast -pix_fmt yuv420p ";
  const fs::path upright = dir.path() / "upright.mp4";
  ASSERT_TRUE(ndisync::ffmpeg(grey + "1280x720" + enc + "'" + upright.string() + "'"));
  const std::vector<Case> cases = {
      {"pal-wide.mp4", grey + "720x576 -vf setsar=64/45" + enc, {0, 0, 320, 180}},
      {"pal-4x3.mp4", grey + "720x576 -vf setsar=16/15" + enc, {40, 0, 280, 180}},
      // 720 x 1280 upright: 100 x 180 (even below 101.25), centred on an even offset.
      {"phone.mp4", "-i '" + upright.string() + "' -c copy -metadata:s:v:0 rotate=90 ", {110, 0, 210, 180}},
      {"square-4x3.mp4", grey + "640x480" + enc, {40, 0, 280, 180}},
      {"square-16x9.mp4", grey + "1280x720" + enc, {0, 0, 320, 180}},
  };
  Running r(/*clocked=*/false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path() / c.name).string();
    ASSERT_TRUE(ndisync::ffmpeg(c.make + " '" + path + "'"));
    auto records = play_to_end(r, {{"path", path}, {"id", c.name}, {"fps", {25, 1}}});
    size_t pictures = 0;
    for (auto& s : records) {
      if (!is_clip_picture(s)) continue;
      ++pictures;
      EXPECT_EQ(s["box"], c.box);
    }
    EXPECT_EQ(pictures, 25u);
  }
}

TEST(NdiClipTiming, StopAndTheClipsEndGoToBlackWithinAFrame) {
  TempDir dir;
  const auto clips = ndisync::make_sync_clips(dir.path());
  ASSERT_FALSE(clips.empty());
  Running r(/*clocked=*/true);
  // The slots of the clock given to the last clip picture and to the first black after it.
  auto black_after_clip = [](const std::vector<json>& all, size_t from) -> std::pair<int64_t, int64_t> {
    int64_t last_clip = 0, black = 0;
    for (size_t i = from; i < all.size(); ++i) {
      if (is_clip_picture(all[i])) {
        last_clip = all[i]["due_ns"];
        black = 0;
      } else if (all[i].value("type", "") == "video" && last_clip && !black) {
        black = all[i]["due_ns"];
      }
    }
    return {last_clip, black};
  };
  // What a busy machine may add to the hand-over of a picture before its slot; an
  // instrumented playout thread hands over later still.
  constexpr int64_t kLate =
      static_cast<int64_t>(4'000'000 * test_support::kPacerScale) + test_support::kInstrumentedStallNs;

  // Clips at 30/1 and 60/1: the black takes the slot right after the last picture, one of
  // the clip's own frame intervals later.
  for (const int fps : {30, 60}) {
    SCOPED_TRACE(fps);
    const int64_t period = 1'000'000'000 / fps;
    const size_t before = r.env.records().size();
    play_to_end(r, {{"path", clips.front().path}, {"id", "end"}, {"start", 1.5}, {"fps", {fps, 1}}});
    ASSERT_TRUE(r.env.wait_capture([&](const std::vector<json>& all) { return black_after_clip(all, before).second; }));
    auto [last, black] = black_after_clip(r.env.records(), before);
    EXPECT_LE(black - last, period + kLate);
  }

  // A Stop: black in the first slot after the Stop reached the output. Its way there (the
  // test host's input, the command queue) counts against it here.
  const size_t before = r.env.records().size();
  r.play({{"path", clips.front().path}, {"id", "stop"}, {"fps", {30, 1}}});
  ASSERT_TRUE(r.env.wait_capture([&](const std::vector<json>& all) {
    size_t n = 0;
    for (size_t i = before; i < all.size(); ++i) n += is_clip_picture(all[i]);
    return n >= 10;
  }));
  const int64_t stop_at = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  r.send("stop");
  ASSERT_TRUE(r.env.wait_capture([&](const std::vector<json>& all) { return black_after_clip(all, before).second; }));
  const auto [last, black] = black_after_clip(r.env.records(), before);
  EXPECT_LE(black - stop_at, kPeriod30 + 2 * kLate);
  EXPECT_LE(black - last, kPeriod30 + kLate);
}
