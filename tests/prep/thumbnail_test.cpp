/*
 * Checks how a card picture is made from a media file: which moment is chosen, when a frame counts
 * as blank, what ffmpeg is asked to do and what stays on disk afterwards. Several tests put their
 * own ffmpeg script in a temporary folder, point ScopedPath at that folder, run the grab to its
 * end and then read back the recorded argument lists. The script has to be written, and the real
 * tool looked up, before the path changes. The resulting JPEG is judged by its header, by the
 * blank test or by its luma rows, and the temporary name beside the card must be gone.
 */
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "core/process.h"
#include "core/tools.h"
#include "media_fixtures.h"
#include "prep/thumbnail.h"
#include "support/shape_media.h"

using namespace prep_test;

namespace {

struct JpegSize {
  int width = 0, height = 0;
};

// Reads only the JPEG header, without decoding the picture. A file that cannot be parsed gives
// 0x0, so a comparison with an expected size such as 320 fails instead of using half-set values.
JpegSize jpeg_size(const std::string& path) {
  std::string data = read_file(path);
  JpegSize s;
  tjhandle tj = tjInitDecompress();
  int sub = 0, cs = 0;
  if (tjDecompressHeader3(tj, reinterpret_cast<unsigned char*>(data.data()), data.size(), &s.width, &s.height, &sub,
                          &cs) != 0)
    s = {};
  tjDestroy(tj);
  return s;
}

// A 320x240 JPEG, left half grey `a`, right half grey `b`: its luma deviation is |a - b| / 2.
// The edge falls on a block boundary, so the coding leaves both halves flat.
void write_two_tone(const std::string& path, unsigned char a, unsigned char b) {
  // 160 pixels a side are exactly 20 blocks of 8, so no block holds both greys.
  const int w = 320, h = 240;
  std::vector<unsigned char> rgb(w * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) std::fill_n(&rgb[(y * w + x) * 3], 3, x < w / 2 ? a : b);
  tjhandle tj = tjInitCompress();
  // A null buffer with size 0 makes TurboJPEG allocate the output itself, which is why it is
  // released with tjFree and not with delete.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Quality 100 without chroma subsampling keeps the greys close to the given values, which the
  // cases near the blank limit depend on. A failed ASSERT here returns from this helper only; the
  // calling test goes on.
  ASSERT_EQ(tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, 100, 0), 0);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<char*>(out), static_cast<std::streamsize>(size));
  tjFree(out);
  tjDestroy(tj);
}

bool contains(const std::vector<std::string>& argv, const std::string& a) {
  return std::find(argv.begin(), argv.end(), a) != argv.end();
}

// Gives the argument after the first occurrence of the flag. A flag that is absent or stands last
// gives an empty text, so the comparison fails without reading past the end.
std::string arg_after(const std::vector<std::string>& argv, const std::string& flag) {
  auto it = std::find(argv.begin(), argv.end(), flag);
  return it != argv.end() && it + 1 != argv.end() ? *(it + 1) : "";
}

// The grab time is a tenth of the duration: 60 s gives 6.000 and 0.5 s gives 0.050. An unknown or
// infinite duration falls back to 1 s, while zero, negative and NaN durations start at 0. A clip
// of 0.05 s is also taken from its start, although a tenth of it would print as 0.005.
TEST(Thumbnail, GrabTimes) {
  struct Case {
    std::optional<double> duration;
    const char* arg;
  } cases[] = {
      {60.0, "6.000"}, {10.0, "1.000"}, {120.0, "12.000"}, {std::nullopt, "1.000"}, {0.0, "0.000"},
      {-1.0, "0.000"}, {0.05, "0.000"}, {3.0, "0.300"}, {0.5, "0.050"}, {INFINITY, "1.000"}, {NAN, "0.000"},
  };
  // The -99 only labels the case without a duration when a check fails.
  for (const auto& c : cases)
    EXPECT_EQ(vorn::prep::seek_arg(vorn::prep::thumbnail_time(c.duration)), c.arg) << c.duration.value_or(-99);
  // Plain rounding to three decimals would print a minus sign before the zeros; the argument must
  // not carry one.
  EXPECT_EQ(vorn::prep::seek_arg(-0.0001), "0.000");
  EXPECT_EQ(vorn::prep::seek_arg(12.34), "12.340");
  // Folder and name are joined with a slash as they stand, so a folder that already ends in one
  // gives two.
  EXPECT_EQ(vorn::prep::thumbnail_path("/t/", "id"), "/t//id.jpg");
}

TEST(Thumbnail, BlankFrames) {
  TempDir s;
  // The last two cases close in on the limit: greys 100 and 132 deviate by 16 and count as a
  // picture, 100 and 128 deviate by 14 and count as blank. The upper-case extension shows that the
  // name check accepts .JPEG as well.
  struct Case {
    std::string name;
    unsigned char a, b;
    bool blank;
  } cases[] = {
      {"white.jpg", 255, 255, true}, {"black.jpg", 0, 0, true},   {"grey.JPEG", 128, 128, true},
      {"dev16.jpg", 100, 132, false}, {"dev14.jpg", 100, 128, true},
  };
  for (const auto& c : cases) {
    write_two_tone(s.str(c.name), c.a, c.b);
    EXPECT_EQ(vorn::prep::is_blank_frame(s.str(c.name)), c.blank) << c.name;
  }

  // A real picture is not blank.
  vorn::ChildOptions grab_opts;
  // The generated test pattern has many colours and edges, so its deviation does not come from a
  // single step as in the two-tone pictures.
  grab_opts.argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240", "-frames:v", "1", "-y",
                    s.str("src2.jpg")};
  auto grab = run_task(vorn::run_child(grab_opts));
  // ok() says only that the child could be run; the exit status has to be checked separately.
  ASSERT_TRUE(grab.ok() && grab->status.success());
  EXPECT_FALSE(vorn::prep::is_blank_frame(s.str("src2.jpg")));

  // Unreadable, damaged, empty or not a JPEG by name: never blank.
  std::string whole = read_file(s.str("white.jpg"));
  // The bytes come from a white picture, so a decoder that accepted the part it could read would
  // call it blank.
  std::ofstream(s.str("half.jpg"), std::ios::binary) << whole.substr(0, whole.size() / 2);
  std::ofstream(s.str("garbage.jpg")) << "not an image";
  std::ofstream(s.str("empty.jpg"));
  // These are the very bytes that were blank as white.jpg; only the extension differs, so the name
  // alone decides here.
  std::ofstream(s.str("white.png"), std::ios::binary) << whole;
  // missing.jpg is never created and covers the file that cannot be opened.
  for (const char* name : {"half.jpg", "garbage.jpg", "empty.jpg", "white.png", "missing.jpg"})
    EXPECT_FALSE(vorn::prep::is_blank_frame(s.str(name))) << name;
}

TEST(Thumbnail, FrameIsTakenATenthIn) {
  TempDir s;
  write_recording_tool(s.path() / "bin", "ffmpeg");
  ScopedPath path((s.path() / "bin").string());
  // The folder cards/new does not exist yet, so the grab has to create both levels.
  auto r = run_task(vorn::prep::make_thumbnail(3.0, media("v30.mp4"), s.str("cards/new"), "ID", false));
  ASSERT_TRUE(r.ok()) << r.error().plain();
  EXPECT_EQ(*r, s.str("cards/new") + "/ID.jpg");
  EXPECT_EQ(jpeg_size(*r).width, 320);
  EXPECT_EQ(jpeg_size(*r).height, 240);
  // ffmpeg writes to the .tmp name, so a finished card under its own name with no .tmp left shows
  // that the last step took place.
  EXPECT_FALSE(fs::exists(*r + ".tmp"));
  auto runs = recorded_runs(s.path() / "bin", "ffmpeg");
  ASSERT_EQ(runs.size(), 1u);  // 3 s leaves no room for a second try
  // The height is rounded to the nearest even number and is at least 2: at 4:3, 320/dar is 240,
  // half of it plus 0.5 truncates to 120, and doubling gives 240. The output format is named with
  // -f because the .tmp ending does not tell ffmpeg what to write. The exact order matters to this
  // comparison and to scripts that read the time as their second argument.
  EXPECT_EQ(runs[0], (std::vector<std::string>{"-ss", "0.300", "-i", media("v30.mp4"), "-map", "0:v:0", "-vframes",
                                               "1", "-vf", "scale=w=320:h='max(2,trunc(320/dar/2+0.5)*2)',setsar=1,format=yuvj420p", "-q:v", "4", "-f", "image2",
                                               "-y", *r + ".tmp"}));
}

// The first try is at a tenth of 60 s, which is 6 s, and the second at 6 + 10 = 16 s. The clip is
// blank at the first time and has a picture at the second, so the card must come from the second
// run.
TEST(Thumbnail, BlankFirstFrameIsRetriedTenSecondsLater) {
  TempDir s;
  write_recording_tool(s.path() / "bin", "ffmpeg");
  ScopedPath path((s.path() / "bin").string());
  auto r = run_task(vorn::prep::make_thumbnail(60.0, media("blank60.mp4"), s.str("T"), "ID", false));
  ASSERT_TRUE(r.ok()) << r.error().plain();
  auto runs = recorded_runs(s.path() / "bin", "ffmpeg");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(arg_after(runs[0], "-ss"), "6.000");
  EXPECT_EQ(arg_after(runs[1], "-ss"), "16.000");
  EXPECT_EQ(arg_after(runs[1], "-f"), "image2");
  // The retry writes to the same temporary name as the first grab, not to one of its own.
  EXPECT_EQ(runs[1].back(), s.str("T/ID.jpg.tmp"));
  EXPECT_FALSE(vorn::prep::is_blank_frame(*r));
  EXPECT_FALSE(fs::exists(s.str("T/ID.jpg.tmp")));
}

// A blank card is better than none: when the second grab fails, the call still succeeds and keeps
// the first frame. The script tells the two runs apart by their second argument, the time after
// -ss.
TEST(Thumbnail, RetryThatFailsKeepsTheBlankFrame) {
  TempDir s;
  // The first grab works (the real tool); the second, at 16 s, fails.
  write_fake_tool(s.path() / "bin", "ffmpeg",
                  "if [ \"$2\" = 16.000 ]; then echo 'retry broke' >&2; exit 1; fi\nexec ffmpeg-real \"$@\"");
  // The real tool must be looked up before ScopedPath takes effect; afterwards the search would
  // find the script itself, and the link would make it call itself. The link sits in the same
  // folder so that the script can still find it by name.
  fs::create_symlink(vorn::find_tool("ffmpeg").value_or("/usr/bin/ffmpeg"), s.path() / "bin/ffmpeg-real");
  ScopedPath path((s.path() / "bin").string());
  auto r = run_task(vorn::prep::make_thumbnail(60.0, media("blank60.mp4"), s.str("T"), "ID", false));
  ASSERT_TRUE(r.ok()) << r.error().plain();
  EXPECT_EQ(recorded_runs(s.path() / "bin", "ffmpeg").size(), 2u);
  // The blank result together with the two recorded runs shows that the retry was tried and that
  // its failure did not reach the caller.
  EXPECT_TRUE(vorn::prep::is_blank_frame(*r));
  EXPECT_FALSE(fs::exists(s.str("T/ID.jpg.tmp")));
}

// One earlier card is kept through three failing grabs and compared byte by byte, then a working
// grab replaces it. This holds only as long as a grab touches the final name after it has a
// complete picture.
TEST(Thumbnail, FailedGrabsLeaveThePreviousCard) {
  TempDir s;
  fs::create_directories(s.str("T"));
  write_two_tone(s.str("T/ID.jpg"), 10, 200);
  const std::string before = read_file(s.str("T/ID.jpg"));
  write_recording_tool(s.path() / "bin", "ffmpeg");
  ScopedPath path((s.path() / "bin").string());

  // Past the end ffmpeg exits 0 and writes nothing: that is a failure, not a fresh card.
  auto past = run_task(vorn::prep::make_thumbnail_at(media("v30.mp4"), s.str("T"), "ID", 10.0));
  ASSERT_FALSE(past.ok());
  // With exit status 0 the missing output is the only sign of failure, and the message carries the
  // text ffmpeg printed about it.
  EXPECT_EQ(past.error().plain(), "thumbnail at 10.0s failed for " + media("v30.mp4") +
                                      ": Output file is empty, nothing was encoded (check -ss / -t / -frames "
                                      "parameters if used)");
  EXPECT_EQ(read_file(s.str("T/ID.jpg")), before);
  EXPECT_FALSE(fs::exists(s.str("T/ID.jpg.tmp")));

  // A sound file has no picture stream, so the first-frame grab fails. Its message names no time,
  // unlike the one for a chosen time.
  auto late = run_task(vorn::prep::make_thumbnail(std::nullopt, media("a.wav"), s.str("T"), "ID", false));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().plain().starts_with("ffmpeg thumbnail failed for " + media("a.wav") + ": "))
      << late.error().plain();
  EXPECT_EQ(read_file(s.str("T/ID.jpg")), before);

  // The message rounds the time to one decimal, 12.3, while the argument below keeps three,
  // 12.340.
  auto at = run_task(vorn::prep::make_thumbnail_at(media("v30.mp4"), s.str("T"), "ID", 12.34));
  ASSERT_FALSE(at.ok());
  EXPECT_TRUE(at.error().plain().starts_with("thumbnail at 12.3s failed for ")) << at.error().plain();
  EXPECT_EQ(arg_after(recorded_runs(s.path() / "bin", "ffmpeg").back(), "-ss"), "12.340");

  // The chosen time is taken as it is.
  auto ok = run_task(vorn::prep::make_thumbnail_at(media("v30.mp4"), s.str("T"), "ID", 1.5));
  ASSERT_TRUE(ok.ok()) << ok.error().plain();
  // Different bytes show that the card really was replaced, not just reported as done.
  EXPECT_NE(read_file(s.str("T/ID.jpg")), before);
  EXPECT_EQ(arg_after(recorded_runs(s.path() / "bin", "ffmpeg").back(), "-ss"), "1.500");
}

// With the last argument true the embedded cover is taken and not a moment of the clip, so no run
// carries a seek time. A file without a cover gets its own message in place of ffmpeg's output.
TEST(Thumbnail, CoverArt) {
  TempDir s;
  write_recording_tool(s.path() / "bin", "ffmpeg");
  ScopedPath path((s.path() / "bin").string());
  auto r = run_task(vorn::prep::make_thumbnail(1.0, media("cover.mp3"), s.str("T"), "ID", true));
  ASSERT_TRUE(r.ok()) << r.error().plain();
  EXPECT_EQ(jpeg_size(*r).width, 320);
  // A duration of 60 s would leave room for a second try at 16 s, so the count of two runs below
  // covers one for each file. The separate id keeps the first card from hiding a file written by
  // this failing call.
  auto none = run_task(vorn::prep::make_thumbnail(60.0, media("a.wav"), s.str("T"), "ID2", true));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().plain(), "no embedded cover art in " + media("a.wav"));
  EXPECT_FALSE(fs::exists(s.str("T/ID2.jpg")));
  auto runs = recorded_runs(s.path() / "bin", "ffmpeg");
  ASSERT_EQ(runs.size(), 2u);  // no retry for cover art
  for (const auto& run : runs) EXPECT_FALSE(contains(run, "-ss"));
}

TEST(Thumbnail, ToolAndFolderErrors) {
  TempDir s;
  // A tool that fails without printing anything makes the message end in "(no output)" and not in
  // an empty tail.
  write_fake_tool(s.path() / "quiet", "ffmpeg", "exit 1");
  {
    ScopedPath path((s.path() / "quiet").string());
    auto at = run_task(vorn::prep::make_thumbnail_at("clip.mp4", s.str("T"), "ID", 12.34));
    ASSERT_FALSE(at.ok());
    EXPECT_EQ(at.error().plain(), "thumbnail at 12.3s failed for clip.mp4: (no output)");
    // A relative input reaches ffmpeg as a file, whatever it looks like.
    EXPECT_EQ(arg_after(recorded_runs(s.path() / "quiet", "ffmpeg").back(), "-i"), "file:clip.mp4");
    // Without the file: prefix, ffmpeg would read a name with a leading dash as an option. The
    // message still shows the name as the caller gave it.
    auto first = run_task(vorn::prep::make_thumbnail(5.0, "-clip.mp4", s.str("T"), "ID", false));
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().plain(), "ffmpeg thumbnail failed for -clip.mp4: (no output)");
    EXPECT_EQ(arg_after(recorded_runs(s.path() / "quiet", "ffmpeg").back(), "-i"), "file:-clip.mp4");
  }
  {
    // This folder is never created, so no ffmpeg can be found and the start itself fails with
    // error 2. The two entry points word this differently, and 2.26 is rounded to 2.3 in the
    // second.
    ScopedPath path((s.path() / "nothing").string());
    auto r = run_task(vorn::prep::make_thumbnail(5.0, "clip.mp4", s.str("T"), "ID", false));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().plain(), "ffmpeg spawn for thumbnail: No such file or directory (os error 2)");
    auto at = run_task(vorn::prep::make_thumbnail_at("clip.mp4", s.str("T"), "ID", 2.26));
    ASSERT_FALSE(at.ok());
    EXPECT_EQ(at.error().plain(), "ffmpeg thumbnail at 2.3s: No such file or directory (os error 2)");
  }
  // A regular file stands where the folder should be. The grab must report that the folder cannot
  // be made, both for the name itself and for a folder below it.
  std::ofstream(s.str("afile")) << "x";
  auto blocked = run_task(vorn::prep::make_thumbnail(5.0, media("v30.mp4"), s.str("afile"), "ID", false));
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().plain().starts_with("create thumbnail dir: ")) << blocked.error().plain();
  auto blocked_at = run_task(vorn::prep::make_thumbnail_at(media("v30.mp4"), s.str("afile/sub"), "ID", 1.0));
  ASSERT_FALSE(blocked_at.ok());
  EXPECT_TRUE(blocked_at.error().plain().starts_with("create thumbnail dir: ")) << blocked_at.error().plain();
}

}  // namespace

namespace {

// Starts both grabs together and waits for both results. The texts are taken by value, so the
// coroutine holds its own copies while it is suspended. The two entry points are mixed on purpose,
// since they must exclude each other as well as themselves.
vorn::rt::Task<bool> two_grabs_at_once(std::string input, std::string folder) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [first, second] = co_await (vorn::prep::make_thumbnail_at(input, folder, "ID", 0.5) &&
                                   vorn::prep::make_thumbnail(3.0, input, folder, "ID", false));
  co_return first.ok() && second.ok();
}

// Two grabs of one item's card never run side by side: they share the card and its temporary
// file, and interleaved they would leave a broken image or none.
TEST(Thumbnail, OneGrabPerItemAtATime) {
  TempDir s;
  const std::string trace = s.str("trace");
  // Looked up before the path changes, and written into the script as a full path, so the script
  // does not start itself.
  const std::string ffmpeg = vorn::find_tool("ffmpeg").value_or("/usr/bin/ffmpeg");
  // The script marks its start and end around a pause of 0.3 s, long enough for an overlapping run
  // to show as two starts in a row. It saves ffmpeg's exit status first, because the echo would
  // otherwise replace it.
  write_fake_tool(s.path() / "bin", "ffmpeg",
                  "echo start >> '" + trace + "'; sleep 0.3; '" + ffmpeg + "' \"$@\"; rc=$?; echo end >> '" + trace +
                      "'; exit $rc");
  ScopedPath path(s.str("bin"));
  EXPECT_TRUE(run_task(two_grabs_at_once(media("v30.mp4"), s.str("T"))));
  // Strict alternation means that the second run began only after the first had ended, whichever
  // grab came first.
  EXPECT_EQ(read_file(trace), "start\nend\nstart\nend\n");
  EXPECT_EQ(jpeg_size(s.str("T/ID.jpg")).width, 320);
  EXPECT_FALSE(fs::exists(s.str("T/ID.jpg.tmp")));
}

}  // namespace

TEST(Thumbnail, CardShowsTheTrueShape) {
  // 320 wide at the displayed aspect; the white quarter shows the picture stands as it plays.
  struct Case {
    std::string size, sar;
    int rotate;
    int height;
    unsigned row;  // a row through the white quarter
    unsigned white_first, white_count;
  };
  // Heights follow from the displayed shape. 720x576 at 64/45 shows as 1024x576, which is 16:9, so
  // 320 wide gives 180; at 16/15 it shows as 768x576, which is 4:3, giving 240. Turned by 90
  // degrees, 1280x720 becomes 720x1280: 320 * 1280 / 720 is 568.9, and the nearest even number is
  // 568.
  const Case cases[] = {
      {"720x576", "64/45", 0, 180, 45, 0, 160},
      {"720x576", "16/15", 0, 240, 60, 0, 160},
      {"1280x720", "1/1", 90, 568, 426, 0, 160},  // turned as ffmpeg plays it: the quarter ends bottom left
      {"1280x720", "1/1", 0, 180, 45, 0, 160},
  };
  TempDir s;
  for (const auto& c : cases) {
    const std::string clip = vorn::testing::quarter_marked_clip(c.size, c.sar, c.rotate);
    SCOPED_TRACE(clip);
    // All cases share one id, so each grab also replaces the card of the case before.
    auto r = run_task(vorn::prep::make_thumbnail_at(clip, s.str("cards"), "ID", 0.1));
    ASSERT_TRUE(r.ok()) << r.error().plain();
    ASSERT_EQ(jpeg_size(*r).width, 320);
    // The size is asserted before the luma is read, because the rows below are found from this
    // width and height.
    ASSERT_EQ(jpeg_size(*r).height, c.height);
    const auto luma = vorn::testing::ffmpeg_luma(*r, 320, static_cast<unsigned>(c.height));
    const auto span = vorn::testing::white_span(luma, 320, c.row);
    // Scaling and JPEG coding blur the edge of the white quarter, hence a tolerance of a few
    // pixels.
    EXPECT_NEAR(span.first, c.white_first, 2);
    EXPECT_NEAR(span.count, c.white_count, 3);
    // The row mirrored from top to bottom must hold no white: for a height of 180 and row 45 that
    // is row 134. A picture that was flipped, or white over its full height, fails here.
    EXPECT_EQ(vorn::testing::white_span(luma, 320, static_cast<unsigned>(c.height) - 1 - c.row).count, 0u);
  }
}
