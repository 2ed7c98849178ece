/*
 * Reads JSON into scalars, lists, an enumeration and a record, and pins the exact wording and
 * position of the errors. The test's own types join in through their sink_for overloads, one built
 * from a name table and one from a Shape. Text goes through from_json, whose errors end in a line
 * and column; already parsed values go through from_value, which applies the same rules but gives
 * no position. Most cases are tables of input and expected message run through error_of.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/json_record.h"

namespace vorn::json {
namespace {

enum class Color { red, green, blue };
// Indexed by the enumerator's value, so the order must match Color: blue is 2 and so is its name
// here.
constexpr std::string_view kColorNames[] = {"red", "green", "blue"};

// The member initialisers are the values a defaulted field keeps when the input leaves it out,
// such as 7 for small.
struct Sample {
  std::string name;
  std::uint8_t small = 7;
  std::optional<std::uint32_t> count;
  Color color = Color::red;
  std::vector<std::string> tags;
  bool operator==(const Sample&) const = default;
};

std::unique_ptr<Sink> sink_for(Color& c) { return enum_sink(c, "Color", kColorNames); }
void write_value(Writer& w, Color c) { w.string(kColorNames[static_cast<int>(c)]); }

// The shape is built once, on first use, and then shared. The order of its fields is also the
// order of the elements when a record is written as an array, so moving a field changes what the
// array form means.
const Shape<Sample>& sample_shape() {
  static const Shape<Sample> shape("Sample", required("name", &Sample::name), defaulted("small", &Sample::small),
                                   optional("count", &Sample::count), defaulted("color", &Sample::color),
                                   defaulted("tags", &Sample::tags));
  return shape;
}
std::unique_ptr<Sink> sink_for(Sample& s) { return sample_shape().sink(s); }

// A text that reads without error gives "(read)", so an input that is wrongly accepted shows up as
// a mismatch instead of touching a missing error.
template <class T>
std::string error_of(std::string_view text) {
  auto r = from_json<T>(text);
  return r ? std::string("(read)") : r.error().plain();
}

// Integers are judged by how they are written as well as by value: 1e2 and 8.0 would fit a u8 but
// are floating point and refused. 18446744073709551616 is one more than the largest 64-bit
// unsigned integer, so it turns into a floating point number and gives a type error, not a range
// error. The column is that of the last character read, such as 3 for 256.
TEST(JsonReader, ScalarsAndTheirRanges) {
  const struct {
    std::string got;
    std::string want;
  } cases[] = {
      {error_of<std::uint8_t>("256"), "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {error_of<std::uint8_t>("8.0"), "invalid type: floating point `8.0`, expected u8 at line 1 column 3"},
      {error_of<std::uint8_t>("1e2"), "invalid type: floating point `100.0`, expected u8 at line 1 column 3"},
      {error_of<std::uint32_t>("-1"), "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {error_of<std::int32_t>("2147483648"), "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {error_of<std::uint16_t>("70000"), "invalid value: integer `70000`, expected u16 at line 1 column 5"},
      {error_of<std::uint32_t>("18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 20"},
      {error_of<double>("1e400"), "number out of range at line 1 column 5"},
      {error_of<double>("\"1\""), "invalid type: string \"1\", expected f64 at line 1 column 3"},
      {error_of<bool>("null"), "invalid type: null, expected a boolean at line 1 column 4"},
      {error_of<std::string>("true"), "invalid type: boolean `true`, expected a string at line 1 column 4"},
      {error_of<std::string>("{}"), "invalid type: map, expected a string at line 1 column 1"},
      {error_of<std::vector<std::string>>("\"x\""), "invalid type: string \"x\", expected a sequence at line 1 column 3"},
      {error_of<std::vector<std::string>>("[\"a\",\n 5]"), "invalid type: integer `5`, expected a string at line 2 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // The outermost values that still fit; 2147483648 and 256 in the table above are one step too
  // far.
  EXPECT_EQ(*from_json<std::int32_t>("-2147483648"), -2147483648);
  EXPECT_EQ(*from_json<std::uint8_t>("255"), 255);
  EXPECT_EQ(*from_json<double>("3"), 3.0);
  EXPECT_EQ(*from_json<float>("0.1"), 0.1f);
  EXPECT_EQ(*from_json<std::optional<std::string>>(" null "), std::nullopt);
  EXPECT_EQ(*from_json<std::string>(R"("a\u0000b\u00e9")"), std::string("a\0b\xc3\xa9", 5));
}

TEST(JsonReader, SyntaxErrors) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\"x\" 1", "trailing characters at line 1 column 5"},
      {"\"x\" \"y\"", "trailing characters at line 1 column 7"},
      {"\"a\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"[\"a\",]", "trailing comma at line 1 column 6"},
      {"[\"a\" \"b\"]", "expected `,` or `]` at line 1 column 8"},
      {"[\"a\"", "EOF while parsing a list at line 1 column 4"},
      {"nul", "expected value at line 1 column 3"},
  };
  for (const auto& c : cases) {
    // One table serves two target types: a text with a bracket is read as a list of strings, the
    // others as a single string.
    const bool list = c.text.find('[') != std::string::npos;
    EXPECT_EQ(list ? error_of<std::vector<std::string>>(c.text) : error_of<std::string>(c.text), c.want) << c.text;
  }
  EXPECT_TRUE(from_json<std::string>("\"x\" \r\n\t "));
}

// An unknown key is skipped together with everything nested in it, but it still has to be well
// formed, as the cut-off list under "extra" shows.
TEST(JsonReader, RecordObjectForm) {
  auto s = from_json<Sample>(R"({"tags":["a"],"extra":{"deep":[1,{"x":null}]},"name":"n","count":null})");
  ASSERT_TRUE(s) << s.error().plain();
  EXPECT_EQ(s->name, "n");
  EXPECT_EQ(s->small, 7);  // the member's default
  EXPECT_EQ(s->count, std::nullopt);
  EXPECT_EQ(s->tags, std::vector<std::string>{"a"});

  // A default stands in for an absent key only, so an explicit null for small is an error. Keys
  // are case-sensitive: "Name" counts as unknown, not as a duplicate. A real duplicate is reported
  // at the end of the second key, before its value is read.
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"{}", "missing field `name` at line 1 column 2"},
      {"{\"name\":\"a\",\n \"name\":\"a\"}", "duplicate field `name` at line 2 column 7"},
      {R"({"name":"a","small":null})", "invalid type: null, expected u8 at line 1 column 24"},
      {R"({"name":"a","Name":"b","small":256})", "invalid value: integer `256`, expected u8 at line 1 column 34"},
      {"\"a\"", "invalid type: string \"a\", expected struct Sample at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {R"({"name":"a","extra":[1,2)", "EOF while parsing a list at line 1 column 24"},
      {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
      {R"({"name":)", "EOF while parsing a value at line 1 column 8"},
      {R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {R"({"name" "a"})", "expected `:` at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Sample>(c.text), c.want) << c.text;
}

// Elements are matched to fields by position. Defaulted fields may be left off the end, so three
// elements are enough here and color and tags keep their defaults. A sixth element is refused
// where it starts, at column 25.
TEST(JsonReader, RecordArrayForm) {
  auto s = from_json<Sample>(R"(["n", 3, null])");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->small, 3);
  // count is optional in objects only: an array must carry it.
  EXPECT_EQ(error_of<Sample>("[]"), "invalid length 0, expected struct Sample with 5 elements at line 1 column 2");
  EXPECT_EQ(error_of<Sample>(R"(["n", 3])"), "invalid length 2, expected struct Sample with 5 elements at line 1 column 8");
  EXPECT_EQ(*from_json<Sample>(R"(["n", 3, 4, "blue", ["t"]])"), (Sample{"n", 3, 4u, Color::blue, {"t"}}));
  EXPECT_EQ(error_of<Sample>(R"(["n", 3, 4, "blue", [], 1])"), "trailing characters at line 1 column 25");
}

// A variant can be written as its name or as an object with that name as its only key and null as
// the value. A second key is an error as soon as it is read, at column 18 in the case below.
TEST(JsonReader, Enumerations) {
  EXPECT_EQ(*from_json<Color>("\"green\""), Color::green);
  EXPECT_EQ(*from_json<Color>(R"({"blue":null})"), Color::blue);
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"\"Green\"", "unknown variant `Green`, expected one of `red`, `green`, `blue` at line 1 column 7"},
      {R"({"pink":null})", "unknown variant `pink`, expected one of `red`, `green`, `blue` at line 1 column 7"},
      {R"({"blue":1})", "invalid type: integer `1`, expected unit variant at line 1 column 9"},
      {R"({"blue":null,"red":null})", "invalid length 2, expected map with a single key at line 1 column 18"},
      {"{}", "invalid length 0, expected map with a single key at line 1 column 2"},
      {"3", "invalid type: integer `3`, expected enum Color at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Color>(c.text), c.want) << c.text;
}

TEST(JsonReader, NestingIsBounded) {
  auto nested = [](std::size_t levels) {
    return R"({"name":"a","skip":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // The enclosing object takes a level of its own, so kMaxDepth - 1 arrays inside it come to
  // exactly kMaxDepth.
  EXPECT_TRUE(from_json<Sample>(nested(kMaxDepth - 1)));
  const std::string deep = error_of<Sample>(nested(10000));
  // Only the start of the message is compared, since the column depends on kMaxDepth.
  EXPECT_EQ(deep.rfind("recursion limit exceeded at line 1 column ", 0), 0u) << deep;

  nlohmann::json value = nlohmann::json::array();
  // Each pass wraps the value in one more array, which gives 1001 levels without going through the
  // text parser. The limit must hold for such values too, even under a key that is skipped.
  for (int i = 0; i < 1000; ++i) value = nlohmann::json::array({value});
  auto r = from_value<Sample>({{"name", "a"}, {"skip", value}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "recursion limit exceeded");
}

TEST(JsonReader, ParsedValuesReadByTheSameRulesWithoutPosition) {
  auto s = from_value<Sample>(nlohmann::json::parse(R"({"name":"n","count":5,"color":{"green":null}})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->count, 5u);
  EXPECT_EQ(s->color, Color::green);

  // Range, type and length checks match those for text, and so does the check for valid UTF-8: a
  // parsed value can still hold a stray 0xff byte.
  const struct {
    nlohmann::json value;
    std::string want;
  } cases[] = {
      {nlohmann::json::object(), "missing field `name`"},
      {{{"name", "a"}, {"small", 256}}, "invalid value: integer `256`, expected u8"},
      {{{"name", "a"}, {"small", -1}}, "invalid value: integer `-1`, expected u8"},
      {{{"name", "a"}, {"small", 8.0}}, "invalid type: floating point `8.0`, expected u8"},
      {{{"name", "a\xff"}}, "invalid unicode code point"},
      {nlohmann::json::array(), "invalid length 0, expected struct Sample with 5 elements"},
  };
  for (const auto& c : cases) {
    auto r = from_value<Sample>(c.value);
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_EQ(r.error().plain(), c.want);
  }
}

TEST(JsonReader, LargeTextReads) {
  // A 16 MB value under an unknown key is skipped, not kept.
  std::string text = R"({"junk":")" + std::string(16u << 20, 'x') + R"(","name":"big"})";
  auto s = from_json<Sample>(text);
  ASSERT_TRUE(s);
  // The name comes after the skipped value, so reading it shows that the reader picked up again at
  // the right place.
  EXPECT_EQ(s->name, "big");
}

}  // namespace
}  // namespace vorn::json
