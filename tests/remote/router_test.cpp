// Path patterns and percent-decoding.
#include <gtest/gtest.h>

#include "remote/http/router.h"

using namespace vorn::remote::http;

// Each row is checked twice: first whether the pattern matches, then, for a row that should match,
// which pieces it captured. What a failed match leaves in the output vector is not looked at.
TEST(Router, PatternsMatchWholeSegments) {
  struct Case {
    std::string pattern, path;
    bool matches;
    // The expected captures in pattern order, still percent-encoded: "a%20b" stays as sent, since
    // decoding is a separate step.
    std::vector<std::string> raw;
  };
  const std::vector<Case> cases = {
      {"/list/scene", "/list/scene", true, {}},
      {"/list/scene", "/list/scene/", false, {}},
      {"/list/scene", "/list/scenes", false, {}},
      {"/list/scene", "//list/scene", false, {}},
      {"/list/scene", "/%6Cist/scene", false, {}},  // literals compare as sent
      {"/list/scene/{id}", "/list/scene/a%20b", true, {"a%20b"}},
      {"/list/scene/{id}", "/list/scene/", false, {}},
      {"/list/scene/{id}", "/list/scene/a/b", false, {}},
      {"/start/{scene}/{clip}", "/start/a/b", true, {"a", "b"}},
      {"/start/{scene}/{clip}", "/start/a/", false, {}},
      {"/start/{id}", "/start/", false, {}},
      {"/start", "/start", true, {}},
      {"/start", "start", false, {}},
      {"/start", "", false, {}},
      {"/files/{*path}", "/files/a/b%2Fc/", true, {"a/b%2Fc/"}},
      {"/files/{*path}", "/files/", false, {}},
      {"/files/{*path}", "/files", false, {}},
      {"/ws", "http://host/ws", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> raw;
    EXPECT_EQ(PathPattern(c.pattern).match(c.path, raw), c.matches) << c.pattern << " " << c.path;
    if (c.matches) {
      EXPECT_EQ(std::vector<std::string>(raw.begin(), raw.end()), c.raw) << c.path;
    }
  }
  // The path ends at the first '?', so the second one belongs to the query.
  EXPECT_EQ(path_of("/list/scene?x=1?y"), "/list/scene");
}

// In "%%41" the first '%' has no two hex digits after it and stands, then "%41" becomes 'A',
// giving "%A". The "%00x" row needs an explicit length because a plain literal would end at its
// zero byte.
TEST(Router, PercentDecodingKeepsWhatIsNotAnEscape) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Scene%201", "Scene 1"}, {"a%2Fb", "a/b"},   {"%41%6a", "Aj"}, {"a+b", "a+b"}, {"%zz", "%zz"},
      {"%4", "%4"},             {"%", "%"},         {"%%41", "%A"},   {"100%", "100%"},
      {"%C3%A9", "\xC3\xA9"},   {"%00x", std::string("\0x", 2)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
  // One capture that does not decode to valid UTF-8 fails the whole list, even beside a good "ok":
  // 0xFF never occurs in UTF-8, and 0xC3 needs a second byte.
  EXPECT_FALSE(decode_captures({"ok", "%FF"}));
  EXPECT_FALSE(decode_captures({"%C3"}));
  auto good = decode_captures({"Intro", "%C3%A9t%C3%A9"});
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)[1], "\xC3\xA9t\xC3\xA9");
}
