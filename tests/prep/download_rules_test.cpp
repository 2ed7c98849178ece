// The download job's pure rules: the progress lines, the steps they make and the gate that
// keeps steps in order, yt-dlp's info JSON, the three argument lists and the password-free
// texts of logs and notices.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "prep/download.h"

namespace {

using vorn::prep::ProgressGate;
using vorn::prep::ProgressSteps;

TEST(DownloadProgress, LineRule) {
  struct Case {
    std::string line;
    std::optional<float> value;
  } cases[] = {
      {"[download]  59.0% of    6.78MiB at    2.98MiB/s ETA 00:00", 59.0f},
      {"[download] 100% of   53.54KiB in 00:00:00 at 7.36MiB/s", 100.0f},
      {"[download] ~50.0% of ~10MiB", std::nullopt},  // the first piece ending in % does not read
      {"[download] 50%% of x", 50.0f},
      {"[download] Destination: /media/clip.mp4", std::nullopt},
      {"[download]", std::nullopt},
      {"[info] 50.0% of 1MiB", std::nullopt},  // not a download line
      {"ETA 50% [download]", 50.0f},           // the marker may sit anywhere
      {"[download]\u3000\u00a042.5%\u2003of", 42.5f},  // Unicode white space splits
      {"[download] -3% of x", -3.0f},
      {"[download] +7.5e0% of x", 7.5f},
      {"[download] % of x", std::nullopt},
      {"[download] 1e60% of x", INFINITY},
  };
  for (const auto& c : cases) EXPECT_EQ(vorn::prep::progress_value(c.line), c.value) << c.line;
  EXPECT_TRUE(std::isnan(*vorn::prep::progress_value("[download] NaN% of x")));
}

TEST(DownloadProgress, PercentIsTruncatedInF32) {
  struct Case {
    float value;
    uint32_t percent;
  } cases[] = {{53.0f, 52}, {50.0f, 50}, {4.9f, 4}, {100.0f, 100}, {-3.0f, 0}, {NAN, 0}, {0.0f, 0}, {1e12f, UINT32_MAX},
               {INFINITY, UINT32_MAX}};
  for (const auto& c : cases) EXPECT_EQ(vorn::prep::progress_percent(c.value), c.percent) << c.value;
}

TEST(DownloadProgress, StepsComeEveryFivePoints) {
  ProgressSteps steps;
  std::vector<std::pair<float, uint64_t>> made;
  for (const char* pct : {"4.9", "10.0", "12.0", "14.9", "15.0", "100"}) {
    if (auto s = steps.on_line(std::string("[download] ") + pct + "% of 1MiB")) made.emplace_back(s->fraction, s->sequence);
  }
  EXPECT_EQ(steps.on_line("[download] without a percentage"), std::nullopt);
  ASSERT_EQ(made.size(), 3u);
  EXPECT_FLOAT_EQ(made[0].first, 0.1f);
  EXPECT_FLOAT_EQ(made[1].first, 0.15f);
  EXPECT_FLOAT_EQ(made[2].first, 1.0f);
  EXPECT_EQ(made[2].second, 3u);

  // Past the u32 maximum nothing can step further, and nothing overflows.
  ProgressSteps huge;
  EXPECT_TRUE(huge.on_line("[download] 1e12% of x"));
  EXPECT_FALSE(huge.on_line("[download] 1e13% of x"));
  // 53 % is 52 in f32, so a step from 48 waits for the next line.
  ProgressSteps f32;
  EXPECT_TRUE(f32.on_line("[download] 48% of x"));
  EXPECT_FALSE(f32.on_line("[download] 53% of x"));
}

TEST(DownloadProgress, GateAppliesNewerStepsUntilClosed) {
  ProgressGate gate;
  EXPECT_TRUE(gate.admit(2));
  EXPECT_FALSE(gate.admit(1));  // arrived late: an older step never undoes a newer one
  EXPECT_FALSE(gate.admit(2));
  EXPECT_TRUE(gate.admit(3));
  gate.closed = true;  // the job's final update
  EXPECT_FALSE(gate.admit(4));
}

TEST(DownloadInfo, ReadsTitleAndDuration) {
  struct Case {
    std::string json;
    std::optional<std::string> title;  // none: an error
    std::optional<double> duration;
    std::string error_part;
  } cases[] = {
      {R"({"id":"x","title":"Clip","duration":12.5,"formats":[{"a":[1,{"b":null}]}]})", "Clip", 12.5, ""},
      {" \n{\"title\":\"Clip\",\"duration\":7}\n", "Clip", 7.0, ""},
      {R"({"title":"Clip","duration":null})", "Clip", std::nullopt, ""},
      {R"({"title":"Clip"})", "Clip", std::nullopt, ""},
      {R"(["Clip", 3.0])", "Clip", 3.0, ""},
      {R"({"duration":1.0})", std::nullopt, std::nullopt, "missing field `title`"},
      {R"({"title":5})", std::nullopt, std::nullopt, "invalid type"},
      {R"({"title":"a","duration":"long"})", std::nullopt, std::nullopt, "invalid type"},
      {R"({"title":"a","title":"b"})", std::nullopt, std::nullopt, "duplicate field `title`"},
      {R"({"title":"a"} x)", std::nullopt, std::nullopt, "trailing characters"},
      {"", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto info = vorn::prep::read_video_info(c.json);
    ASSERT_EQ(info.ok(), c.title.has_value()) << c.json;
    if (info) {
      EXPECT_EQ(info->title, *c.title);
      EXPECT_EQ(info->duration, c.duration) << c.json;
    } else {
      EXPECT_NE(info.error().plain().find(c.error_part), std::string::npos) << info.error().plain();
    }
  }
}

TEST(DownloadArgs, FormatTemplateAndRuns) {
  const std::string f1080 = vorn::prep::download_format(1080);
  EXPECT_EQ(f1080.rfind("bestvideo[height<=1080][ext=mp4]", 0), 0u);
  EXPECT_TRUE(f1080.ends_with("best[height<=1080]/best"));
  EXPECT_EQ(vorn::prep::download_format(0), "bestvideo+bestaudio/best");

  // Named after the item: a "%" of the folder or the id is no template field, a "/" of the
  // id never leaves the folder.
  struct Name {
    std::string folder, id, want;
  } names[] = {
      {"/media/100% clips", "4f0c", "/media/100%% clips/4f0c.%(ext)s"},
      {"/media/", "a", "/media//a.%(ext)s"},
      {"/dl", "%(title)s", "/dl/%%(title)s.%(ext)s"},
      {"/dl", "../x/y", "/dl/.._x_y.%(ext)s"},
      {"/dl", "", "/dl/.%(ext)s"},
  };
  for (const auto& n : names) EXPECT_EQ(vorn::prep::download_template(n.folder, n.id), n.want) << n.id;

  const std::string url = "--exec=touch /x";
  EXPECT_EQ(vorn::prep::info_query_args(url), (std::vector<std::string>{"-j", "--no-playlist", "--", url}));
  const vorn::prep::DownloadTarget target{.url = url, .media_id = "m1", .download_path = "/dl", .output_height = 720};
  auto without = vorn::prep::download_run_args(target, std::nullopt);
  auto with = vorn::prep::download_run_args(target, std::string("/usr/bin/ffmpeg"));
  EXPECT_EQ(without.size(), 11u);
  EXPECT_EQ(with,
            (std::vector<std::string>{"--no-playlist", "--newline", "--continue", "--merge-output-format", "mp4",
                                      "--ffmpeg-location", "/usr/bin/ffmpeg", "-f", vorn::prep::download_format(720),
                                      "-o", "/dl/m1.%(ext)s", "--", url}));
  auto query = vorn::prep::file_name_query_args(target, std::nullopt);
  EXPECT_EQ(query[1], "--get-filename");
  EXPECT_EQ(query.size(), 10u);
  EXPECT_EQ(query[query.size() - 2], "--");
}

}  // namespace
