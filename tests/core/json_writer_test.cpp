#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.h"

namespace vorn::json {
namespace {

TEST(JsonWriter, F64ShortestRoundTripWithFractionOrExponent) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {3.0, "3.0"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {123.456, "123.456"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_f64(out, c.v);
    EXPECT_EQ(out, c.text) << c.text;
    if (std::isfinite(c.v)) {
      EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.v) << out;
    }
  }
}

TEST(JsonWriter, F32InItsOwnShortestForm) {
  const struct {
    float v;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},
      {0.3f, "0.3"},
      {1.0f, "1.0"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {3.4028235e38f, "3.4028235e38"},
      {1e-7f, "1e-7"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_f32(out, c.v);
    EXPECT_EQ(out, c.text) << c.text;
  }
}

// The significant digits of a number's text, without leading and trailing zeros.
std::string significant_digits(std::string_view text) {
  std::string digits;
  for (char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9' && (c != '0' || !digits.empty())) digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return digits;
}

// Random bit patterns: the text reads back exactly and carries the same shortest digits
// as the standard library's shortest form.
template <class F, class Bits>
void check_shortest(void (*append)(std::string&, F), F (*parse)(const char*, char**)) {
  std::mt19937_64 rng(42);
  for (int n = 0; n < 200000; ++n) {
    const Bits bits = static_cast<Bits>(rng());
    F v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v) || v == 0) continue;
    std::string out;
    append(out, v);
    ASSERT_EQ(parse(out.c_str(), nullptr), v) << out;
    char ref[64];
    const char* end = std::to_chars(ref, ref + sizeof ref, v, std::chars_format::scientific).ptr;
    ASSERT_EQ(significant_digits(out), significant_digits(std::string_view(ref, static_cast<std::size_t>(end - ref))))
        << out;
  }
}

TEST(JsonWriter, ShortestFormsOfRandomValues) {
  check_shortest<double, std::uint64_t>(append_f64, std::strtod);
  check_shortest<float, std::uint32_t>(append_f32, std::strtof);
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControls) {
  std::string out;
  append_string(out, std::string("a\"b\\c\n\t\r\b\f\x01\x1f/\xc3\xa9\x7f\0z", 18));
  EXPECT_EQ(out, std::string("\"a\\\"b\\\\c\\n\\t\\r\\b\\f\\u0001\\u001f/\xc3\xa9\x7f\\u0000z\""));
}

TEST(JsonWriter, ReplacesBytesThatAreNotUtf8) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a UTF-16 surrogate
      {"\xf0\x9f\x8e\xac\n", "\"\xf0\x9f\x8e\xac\\n\""},           // valid 4-byte text kept
  };
  for (const auto& c : cases) {
    std::string out;
    append_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

void sample(Writer& w) {
  w.begin_object();
  w.field("a", 1);
  w.key("empty_list");
  w.begin_array();
  w.end_array();
  w.key("empty_object");
  w.begin_object();
  w.end_object();
  w.key("list");
  w.begin_array();
  w.string("x");
  w.begin_object();
  w.field("k", true);
  w.end_object();
  w.end_array();
  w.field("f", 0.5f);
  w.key("n");
  w.null();
  w.end_object();
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
  std::string compact;
  Writer c(compact);
  sample(c);
  EXPECT_EQ(compact, R"({"a":1,"empty_list":[],"empty_object":{},"list":["x",{"k":true}],"f":0.5,"n":null})");

  std::string pretty;
  Writer p(pretty, Style::pretty);
  sample(p);
  EXPECT_EQ(pretty,
            "{\n"
            "  \"a\": 1,\n"
            "  \"empty_list\": [],\n"
            "  \"empty_object\": {},\n"
            "  \"list\": [\n"
            "    \"x\",\n"
            "    {\n"
            "      \"k\": true\n"
            "    }\n"
            "  ],\n"
            "  \"f\": 0.5,\n"
            "  \"n\": null\n"
            "}");
}

TEST(JsonWriter, NlohmannValuesKeepTheirKeyOrder) {
  nlohmann::json sorted = {{"ok", false}, {"error", "x"}, {"b", {3.0, -1, 2u}}};
  std::string out;
  Writer(out).value(sorted);
  EXPECT_EQ(out, R"({"b":[3.0,-1,2],"error":"x","ok":false})");

  nlohmann::ordered_json ordered = {{"ok", false}, {"error", "x"}};
  out.clear();
  Writer(out).value(ordered);
  EXPECT_EQ(out, R"({"ok":false,"error":"x"})");
}

TEST(JsonWriter, ToJsonOfBuiltins) {
  EXPECT_EQ(to_json(std::optional<double>{}), "null");
  EXPECT_EQ(to_json(std::optional<std::vector<float>>{{0.1f, 1.0f}}), "[0.1,1.0]");
  EXPECT_EQ(to_json(std::vector<std::string>{"a", "b"}, Style::pretty), "[\n  \"a\",\n  \"b\"\n]");
  EXPECT_EQ(to_json(std::int32_t{-5}), "-5");
  EXPECT_EQ(to_json(std::uint8_t{200}), "200");
  EXPECT_EQ(to_json(true), "true");
  EXPECT_EQ(to_json(std::vector<float>{}), "[]");
  EXPECT_EQ(to_json(std::vector<float>{0.5f, 2.0f}, Style::pretty), "[\n  0.5,\n  2.0\n]");
  EXPECT_EQ(to_json(std::vector<double>{0.1, std::nan("")}), "[0.1,null]");
}

TEST(JsonWriter, LongFloatListsRoundTrip) {
  std::vector<float> peaks(1000);
  for (std::size_t i = 0; i < peaks.size(); ++i) peaks[i] = static_cast<float>(i % 97) / 96.0f;
  const std::string text = to_json(peaks);
  EXPECT_EQ(text.find(",,"), std::string::npos);
  auto back = from_json<std::vector<float>>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, peaks);
}

}  // namespace
}  // namespace vorn::json
