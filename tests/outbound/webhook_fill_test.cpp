// Webhook templates and filters as pure functions: placeholder order, chaining, the two
// encodings, clip types against endpoint filters; and the log-safe URL and status texts.
#include <gtest/gtest.h>

#include "outbound/http_client.h"
#include "outbound/webhook.h"

using namespace vorn;
using namespace vorn::outbound;

namespace {

// Every field has a value of its own, so a placeholder filled from the wrong field shows up in the
// result.
WebhookContext context() {
  return WebhookContext{.event = "start",
                        .clip_name = "Clip",
                        .clip_id = "c1d2",
                        .scene_name = "Scene 1",
                        .scene_id = "s-9",
                        .lan_address = "10.0.0.7",
                        .clip_type = "audio-video"};
}

WebhookContext named(std::string name) {
  auto ctx = context();
  ctx.clip_name = std::move(name);
  return ctx;
}

}  // namespace

TEST(WebhookFill, BodyEscapesValuesAsTheInsideOfAJsonString) {
  struct Case {
    std::string name, body;
  };
  const Case cases[] = {
      {"A \"b\"/c\n", "A \\\"b\\\"/c\\n"},
      {"back\\slash", "back\\\\slash"},
      {"\x01|\x1f|\b\t\n\f\r", "\\u0001|\\u001f|\\b\\t\\n\\f\\r"},
      {"caf\xc3\xa9 \x7f", "caf\xc3\xa9 \x7f"},  // non-ASCII and DEL stay
      {"", ""},
  };
  // The template is the bare placeholder, so the result shows that fill_body adds no quotes around
  // a value: a JSON template must bring its own.
  for (const auto& c : cases) {
    EXPECT_EQ(fill_body("{{CLIP_NAME}}", named(c.name)), c.body) << c.name;
  }
}

TEST(WebhookFill, UrlPercentEncodesEveryByteButTheUnreserved) {
  // Space, quote, slash and newline become %20, %22, %2F and %0A, with upper-case hex digits.
  EXPECT_EQ(fill_url("http://h/a?n={{CLIP_NAME}}", named("A \"b\"/c\n")), "http://h/a?n=A%20%22b%22%2Fc%0A");
  EXPECT_EQ(fill_url("x{{CLIP_NAME}}", named("aZ09-._~")), "xaZ09-._~");
  // The two UTF-8 bytes of one letter are encoded one by one. Encoding & and = keeps a value from
  // splitting the query, and + becomes %2B so that it is not read as a space.
  EXPECT_EQ(fill_url("x{{CLIP_NAME}}", named("\xc3\xa9+&=%")), "x%C3%A9%2B%26%3D%25");
  // The template's own text is not touched.
  EXPECT_EQ(fill_url("http://h/a b?x=%zz", context()), "http://h/a b?x=%zz");
}

TEST(WebhookFill, AllSevenPlaceholdersEveryOccurrenceCaseSensitive) {
  // The last two entries are near misses, a lower-case name and one with a single closing brace.
  // Both must stay as literal text.
  const std::string tmpl =
      R"({"n":"{{CLIP_NAME}}","id":"{{CLIP_UUID}}","s":"{{SCENE_HUMAN_NAME}}","sid":"{{SCENE_UUID}}",)"
      R"("ip":"{{VORN_IP}}","e":"{{EVENT_TYPE}}","t":"{{CLIP_TYPE}}","again":"{{CLIP_NAME}}",)"
      R"("lower":"{{clip_name}}","half":"{{CLIP_NAME}"})";
  EXPECT_EQ(fill_body(tmpl, context()),
            R"({"n":"Clip","id":"c1d2","s":"Scene 1","sid":"s-9","ip":"10.0.0.7","e":"start","t":"audio-video",)"
            R"("again":"Clip","lower":"{{clip_name}}","half":"{{CLIP_NAME}"})");
  // Not JSON, no placeholder: sent as it is.
  EXPECT_EQ(fill_body("plain <text>", context()), "plain <text>");
}

TEST(WebhookFill, ValuesThatHoldALaterPlaceholderAreReplacedAgainInTheBodyOnly) {
  const auto ctx = named("{{CLIP_UUID}}");
  // The pass for CLIP_NAME puts {{CLIP_UUID}} into the text, and the later pass for CLIP_UUID
  // turns that into c1d2. In a URL the braces are already percent-encoded by then, so the later
  // pass finds nothing.
  EXPECT_EQ(fill_body("{{CLIP_NAME}}", ctx), "c1d2");
  EXPECT_EQ(fill_url("/{{CLIP_NAME}}", ctx), "/%7B%7BCLIP_UUID%7D%7D");
  // An earlier placeholder in a later value stays: each name is replaced once, in order.
  auto late = context();
  late.event = "{{CLIP_NAME}}";
  EXPECT_EQ(fill_body("{{EVENT_TYPE}}", late), "{{CLIP_NAME}}");
  // A value that holds its own placeholder does not recurse.
  EXPECT_EQ(fill_body("{{CLIP_NAME}}-{{CLIP_NAME}}", named("{{CLIP_NAME}}")), "{{CLIP_NAME}}-{{CLIP_NAME}}");
}

TEST(WebhookFill, NoSceneAndNoAddressFillEmptyTexts) {
  auto ctx = context();
  ctx.scene_name.clear();
  ctx.scene_id.clear();
  ctx.lan_address.clear();
  EXPECT_EQ(fill_body("[{{SCENE_HUMAN_NAME}}|{{SCENE_UUID}}|{{VORN_IP}}]", ctx), "[||]");
  // A URL can come out empty without an error, so the sender has to deal with a blank one after
  // filling.
  EXPECT_EQ(fill_url("{{VORN_IP}}", ctx), "");
}

TEST(WebhookFilter, ClipKindsAgainstFilters) {
  struct Case {
    MediaKind kind;
    std::string_view type;
    bool video_only, audio_only;
  };
  // Only local_audio counts as audio-only; the remote kinds are all treated as video.
  const Case cases[] = {
      {MediaKind::local_video, "audio-video", true, false},
      {MediaKind::local_audio, "audio-only", false, true},
      {MediaKind::you_tube, "audio-video", true, false},
      {MediaKind::vimeo, "audio-video", true, false},
      {MediaKind::remote_video, "audio-video", true, false},
  };
  for (const auto& c : cases) {
    // The filter sees this type text and not the media kind, so both functions must agree on the
    // exact spelling.
    const auto type = clip_type_of(c.kind);
    EXPECT_EQ(type, c.type) << name_of(c.kind);
    EXPECT_TRUE(filter_admits(EndpointFilter::both, type));
    EXPECT_EQ(filter_admits(EndpointFilter::video_only, type), c.video_only) << name_of(c.kind);
    EXPECT_EQ(filter_admits(EndpointFilter::audio_only, type), c.audio_only) << name_of(c.kind);
  }
}

TEST(HttpTexts, SecretsOfAUrlNeverReachTheLog) {
  // The user name goes along with the password, and the whole query is masked. Host, port and path
  // stay, so a log line still tells which endpoint it is about.
  EXPECT_EQ(redact_url("http://u:secret@h:8/p?token=t"), "http://***@h:8/p?***");
  EXPECT_EQ(redact_url("http://h/p"), "http://h/p");
}

TEST(HttpTexts, StatusWithItsReasonPhrase) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(302), "302 Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(418), "418 I'm a teapot");
  // A code without a known phrase gives the bare number, with no trailing space.
  EXPECT_EQ(status_text(599), "599");
}
