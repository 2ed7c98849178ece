/*
 * Checks how ffprobe's JSON report is cut down to the few media facts the program keeps. The
 * report cases go through probe_of, which parses a text with read_ffprobe_output and reduces the
 * result with media_probe_from, while rates and durations are also tried directly as strings. The
 * last tests run probe_media_metadata as a task, first on real clips and then with ffprobe
 * replaced by a fake or made impossible to find, which pins its argument list and error texts. A
 * report of the wrong shape must be an error, but an unusable rate or duration leaves just its own
 * field absent.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "media_fixtures.h"
#include "prep/metadata.h"

using namespace prep_test;
using vorn::prep::MediaProbe;

namespace {

// A report that does not parse is recorded as a non-fatal failure and an empty probe is returned,
// so the caller's comparisons still run and never read a failed result.
MediaProbe probe_of(const std::string& json) {
  auto r = vorn::prep::read_ffprobe_output(json);
  EXPECT_TRUE(r.ok()) << json << ": " << (r.ok() ? "" : r.error().plain());
  return r.ok() ? vorn::prep::media_probe_from(*r) : MediaProbe{};
}

TEST(FfprobeReport, FrameRates) {
  using Rate = std::optional<std::pair<uint32_t, uint32_t>>;
  // The limit is the signed 32-bit range although the result is unsigned: 2147483647 is taken and
  // 2147483648 is not. Both halves need digits, one leading plus is allowed, and a zero
  // denominator gives no rate, so callers can divide by it.
  struct Case {
    const char* text;
    Rate rate;
  } cases[] = {
      {"30000/1001", std::pair{30000u, 1001u}}, {"25/1", std::pair{25u, 1u}}, {"+25/1", std::pair{25u, 1u}},
      {"2147483647/1", std::pair{2147483647u, 1u}},
      {"0/0", {}}, {"25/0", {}}, {"-25/1", {}}, {"25", {}}, {"25/", {}}, {"/1", {}}, {"a/b", {}}, {"+/1", {}},
      {" 25/1", {}}, {"25/1/2", {}}, {"2147483648/1", {}}, {"99999999999999999999/1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(vorn::prep::parse_frame_rate(c.text), c.rate) << c.text;
}

TEST(FfprobeReport, Durations) {
  // These are exact comparisons: "12.480000" has to give the very same double as the literal
  // 12.48.
  EXPECT_EQ(vorn::prep::parse_duration("12.480000"), 12.48);
  EXPECT_EQ(vorn::prep::parse_duration("+3"), 3.0);
  EXPECT_EQ(vorn::prep::parse_duration("-1.5e1"), -15.0);
  EXPECT_EQ(vorn::prep::parse_duration(".5"), 0.5);
  EXPECT_EQ(vorn::prep::parse_duration("inf"), INFINITY);
  EXPECT_EQ(vorn::prep::parse_duration("-Infinity"), -INFINITY);
  auto nan = vorn::prep::parse_duration("NaN");
  // NaN is unequal to itself, so EXPECT_EQ cannot check it. The fatal assertion comes first
  // because reading an empty optional is undefined.
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
  // The whole text must be a plain decimal number. C's strtod would accept " 1", "0x10" and
  // "nan(1)", and would stop early at "1 " or "1,5", so its rules alone are too loose here.
  for (const char* bad : {"x", "", " 1", "1 ", "1e", "+-1", "0x10", "nan(1)", "1,5", "N/A"})
    EXPECT_FALSE(vorn::prep::parse_duration(bad).has_value()) << bad;
}

TEST(FfprobeReport, ReducesToTheFirstRealVideoAndFirstAudioStream) {
  // Cover art first, then the real picture; two audio streams; a Video that is not "video".
  auto p = probe_of(R"({"streams":[
      {"codec_type":"Video","codec_name":"bogus","width":1,"height":1,"r_frame_rate":"1/1"},
      {"codec_type":"video","codec_name":"mjpeg","width":600,"height":600,"r_frame_rate":"90000/1",
       "disposition":{"default":1,"attached_pic":1}},
      {"codec_type":"audio","codec_name":"aac","channels":6,"disposition":{"attached_pic":1}},
      {"codec_type":"video","codec_name":"h264","width":1920,"height":1080,"r_frame_rate":"30000/1001",
       "disposition":{"attached_pic":0}},
      {"codec_type":"audio","channels":2}],
    "format":{"duration":"12.480000","tags":{"title":"x"}}})");
  // The "Video" entry is passed over because the type is matched exactly, and the mjpeg one
  // because attached_pic is 1, which leaves h264. The flag matters for video alone: the first
  // audio stream carries it too, yet its 6 channels win over the later 2.
  MediaProbe want{12.48, "h264", 1920u, 1080u, 30000u, 1001u, 6u, false};
  EXPECT_EQ(p, want);

  // Only cover art: audio only, the picture's fields all absent, channels still read.
  auto cover = probe_of(R"({"streams":[{"codec_type":"video","codec_name":"png","width":64,"height":64,
      "r_frame_rate":"90000/1","disposition":{"attached_pic":1}},{"codec_type":"audio","channels":1}]})");
  EXPECT_EQ(cover, (MediaProbe{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               1u, true}));

  // A frame rate that does not parse leaves the rest; missing or null values are absent.
  auto odd = probe_of(R"({"streams":[{"codec_type":"video","codec_name":null,"width":320,"r_frame_rate":"0/0",
      "disposition":null}],"format":{"duration":"N/A"}})");
  // The video stream still counts without a codec name, so audio_only stays false and the width of
  // 320 survives beside the unusable rate and duration.
  EXPECT_EQ(odd, (MediaProbe{std::nullopt, std::nullopt, 320u, std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt, false}));

  EXPECT_EQ(probe_of("{}"), MediaProbe{});
  EXPECT_EQ(probe_of(R"({"format":null,"streams":[]})"), MediaProbe{});
  // White space around the report is accepted, while other trailing text is a syntax error, as the
  // "{} x" case below shows.
  EXPECT_EQ(probe_of(" \n{\"format\":{}}\n "), MediaProbe{});
}

// Strictness covers just the keys that are read. A tag key given twice passes here, while
// "streams", "width" or "duration" given twice is an error in the next test.
TEST(FfprobeReport, SkippedValuesAreNeverInspected) {
  // Real reports repeat tag keys and carry arbitrary nested values under keys not read.
  auto p = probe_of(R"({"streams":[{"codec_type":"audio","channels":2,
      "tags":{"title":"a","title":"b"},"side_data_list":[{"x":[1,-2,3.5,null,{"y":{"y":1}}]}],
      "extra":-1,"more":1.5,"flag":true}],
    "format":{"tags":{"k":"v","k":"w"},"duration":"1.5","probe_score":100},"programs":[]})");
  EXPECT_EQ(p.audio_channels, 2u);
  EXPECT_EQ(p.duration_secs, 1.5);
  // Bytes that are not UTF-8 inside a tag do not cost the report.
  EXPECT_EQ(probe_of("{\"format\":{\"tags\":{\"t\":\"\xff\xfe\"},\"duration\":\"2\"}}").duration_secs, 2.0);
}

TEST(FfprobeReport, MalformedReportsAreErrors) {
  // The number cases sit one step outside their types: 256 for u8, and -1 and 4294967296 for u32.
  // Each case pins a part of the message, which leaves room for the position or context around it.
  struct Case {
    const char* json;
    const char* message_part;
  } cases[] = {
      {R"({"streams":[],"streams":[]})", "duplicate field `streams`"},
      {R"({"streams":[{"width":1,"width":2}]})", "duplicate field `width`"},
      {R"({"format":{"duration":"1","duration":"2"}})", "duplicate field `duration`"},
      {R"({"streams":[{"disposition":{"default":1}}]})", "missing field `attached_pic`"},
      {R"({"streams":[{"disposition":{"attached_pic":256}}]})", "expected u8"},
      {R"({"streams":[{"disposition":{"attached_pic":null}}]})", "invalid type: null, expected u8"},
      {R"({"streams":[{"width":-1}]})", "invalid value: integer `-1`, expected u32"},
      {R"({"streams":[{"width":4294967296}]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"streams":[{"height":2.0}]})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"streams":[{"channels":"2"}]})", "invalid type: string \"2\", expected u32"},
      {R"({"streams":[{"codec_type":1}]})", "expected a string"},
      {R"({"streams":{}})", "invalid type: map, expected a sequence"},
      {R"({"streams":null})", "invalid type: null, expected a sequence"},
      {R"({"streams":[1]})", "expected struct FfprobeStream"},
      {R"({"format":"x"})", "expected struct FfprobeFormat"},
      {R"([])", "invalid type: sequence, expected struct FfprobeOutput"},
      {R"({} x)", "syntax error"},
      {R"({}{})", "syntax error"},
      {"x", "syntax error"},
      {"", "unexpected end of input"},
  };
  for (const auto& c : cases) {
    auto r = vorn::prep::read_ffprobe_output(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_NE(r.error().plain().find(c.message_part), std::string::npos) << c.json << " -> " << r.error().plain();
    // nlohmann::json starts its exception texts with this tag. The operator should see the
    // program's own wording, so the tag must not leak through.
    EXPECT_EQ(r.error().plain().find("[json.exception"), std::string::npos) << r.error().plain();
  }
  // Widths of 0 and 4294967295 are still inside the type.
  EXPECT_EQ(probe_of(R"({"streams":[{"codec_type":"video","width":0,"height":4294967295}]})").height, 4294967295u);
}

TEST(ProbeMedia, RealFiles) {
  auto v = run_task(vorn::prep::probe_media_metadata(media("v25.mp4")));
  ASSERT_TRUE(v.ok()) << v.error().plain();
  ASSERT_TRUE(v->duration_secs.has_value());
  // The container's length need not be exactly three seconds, so a tenth of a second either way is
  // allowed.
  EXPECT_NEAR(*v->duration_secs, 3.0, 0.1);
  EXPECT_EQ(v->video_codec, "h264");
  EXPECT_EQ(v->width, 320u);
  EXPECT_EQ(v->height, 240u);
  EXPECT_EQ(v->fps_num, 25u);
  EXPECT_EQ(v->fps_den, 1u);
  EXPECT_EQ(v->audio_channels, 1u);
  EXPECT_FALSE(v->audio_only);

  auto c = run_task(vorn::prep::probe_media_metadata(media("cover.mp3")));
  ASSERT_TRUE(c.ok()) << c.error().plain();
  EXPECT_TRUE(c->audio_only);
  // The optionals are tested for presence, not value, so even a width of 0 would fail here.
  EXPECT_FALSE(c->video_codec || c->width || c->height || c->fps_num || c->fps_den);
  EXPECT_EQ(c->audio_channels, 1u);
}

TEST(ProbeMedia, FailuresNameThePathAsGiven) {
  TempDir s;
  // A relative name that looks like an option or a URL is still a file to ffprobe.
  for (std::string name : {"missing.mp4", "-version", "http:x"}) {
    auto r = run_task(vorn::prep::probe_media_metadata(name));
    ASSERT_FALSE(r.ok());
    // The message repeats the name exactly as passed in, so any rewriting done to stop "-version"
    // being read as a switch must not show in it.
    EXPECT_EQ(r.error().plain(), "ffprobe failed for " + name);
  }

  // This fake succeeds but prints "x", so the run itself passes and the failure comes from
  // parsing. It also records its arguments, which are compared in full below.
  write_fake_tool(s.path() / "garbage", "ffprobe", "echo x");
  {
    ScopedPath path((s.path() / "garbage").string());
    auto r = run_task(vorn::prep::probe_media_metadata("/some/clip.mp4"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().plain().starts_with("ffprobe JSON: ")) << r.error().plain();
    auto runs = recorded_runs(s.path() / "garbage", "ffprobe");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{"-v", "quiet", "-print_format", "json", "-show_streams",
                                                 "-show_format", "/some/clip.mp4"}));
  }
  {
    // This test never creates the "empty" folder, so no ffprobe is found there. The clip does
    // exist, which ties the error to the tool and not to the file.
    ScopedPath path((s.path() / "empty").string());
    auto r = run_task(vorn::prep::probe_media_metadata(media("v25.mp4")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().plain(), "ffprobe not found (install ffmpeg): No such file or directory (os error 2)");
  }
  // The explicit length of 7 keeps the NUL inside the string; built from the bare literal it would
  // be just "a". Such a name cannot be passed as a program argument, and the failure is reported
  // under the same prefix as a missing tool.
  auto nul = run_task(vorn::prep::probe_media_metadata(std::string("a\0b.mp4", 7)));
  ASSERT_FALSE(nul.ok());
  EXPECT_TRUE(nul.error().plain().starts_with("ffprobe not found (install ffmpeg): ")) << nul.error().plain();
}

}  // namespace
