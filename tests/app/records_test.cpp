/*
 * Checks the JSON text written for media items, scenes, endpoints and settings, and what the
 * readers accept or refuse. Most tests start from a known record text, change one member as JSON,
 * read it back and compare either the value or the exact error wording. Records come in an object
 * form and in an array form, and a few readers also take an already parsed value, where errors
 * carry no position. The tests share constants and small builders but no mutable state, so they
 * can run in any order. The last test checks the shape and distinctness of generated ids.
 */
#include <cmath>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/records.h"
#include "model/settings.h"
#include "support/media_item.h"

namespace vorn {
namespace {

// All 23 keys in the order the writer must produce them, without spaces. The text serves both as
// expected output and as the base that with_member edits, so a new key belongs here at its written
// place.
constexpr const char* kBareItem =
    R"({"id":"i1","name":"clip","kind":"local_video","source":"/m/clip.mp4","local_path":null,"proxy_path":null,)"
    R"("thumbnail_path":null,"thumbnail_version":0,"duration_secs":null,"width":null,"height":null,"fps_num":null,)"
    R"("fps_den":null,"in_marker_secs":null,"out_marker_secs":null,"tags":[],"download_progress":null,)"
    R"("proxying":false,"waveform_peaks":null,"available":true,"volume_scale":1.0,"loop_mode":false,"stale":false})";

// Must stay equal to what kBareItem reads back as. The array test compares the two directly, and
// the compact test compares the written text.
MediaItem bare_item() { return testing::media_item("i1").name("clip").source("/m/clip.mp4").available(); }

// Fills the members that bare_item leaves null or at their defaults, with values near the edges of
// their types: the largest u32 as thumbnail version, the smallest i32 as frame rate numerator, and
// a quote inside a path that has to be escaped.
MediaItem full_item() {
  MediaItem m = bare_item();
  m.kind = MediaKind::you_tube;
  m.local_path = "/d/a\"b.mp4";
  m.proxy_path = "/p/i1_proxy.mp4";
  m.thumbnail_path = "/t/i1.jpg";
  m.thumbnail_version = 4294967295u;
  m.duration_secs = 12.5;
  m.width = 1920;
  m.height = 1080;
  // This is -2147483648. It is spelled as a subtraction because the literal 2147483648 does not
  // fit in an int, so a plain minus sign would work on a wider type.
  m.fps_num = -2147483647 - 1;
  m.fps_den = 1001;
  m.in_marker_secs = 3;
  m.out_marker_secs = 1e-7;
  // The second tag is UTF-8 bytes with a two-byte letter at each end, so the round trip also
  // covers text outside ASCII.
  m.tags = {"Live", "\xc3\xa9t\xc3\xa9"};
  // 0.1f is not exactly 0.1. Widened to double it would print as 0.10000000149011612, so the
  // expected text 0.1 holds only if the writer formats it with float precision.
  m.download_progress = 0.1f;
  m.proxying = true;
  m.waveform_peaks = std::vector<float>{0.0f, 0.5f, 0.1f};
  m.volume_scale = 0.8;
  m.loop_mode = true;
  m.stale = true;
  return m;
}

TEST(MediaItemJson, CompactTextHoldsAll23KeysInOrder) {
  EXPECT_EQ(media_item_to_json(bare_item()), kBareItem);
  // The buffer starts with a bracket to show that serialize_media_item appends and leaves earlier
  // text in place.
  std::string out = "[";
  serialize_media_item(out, bare_item());
  EXPECT_EQ(out, std::string("[") + kBareItem);

  const std::string full = media_item_to_json(full_item());
  // A whole number in a floating point member keeps its ".0", so 3 is written as 3.0, and a small
  // one uses the short exponent form 1e-7. Substrings are enough here because the bare item
  // already fixes the key order.
  EXPECT_NE(full.find(R"("in_marker_secs":3.0,"out_marker_secs":1e-7,)"), std::string::npos) << full;
  EXPECT_NE(full.find(R"("download_progress":0.1,)"), std::string::npos) << full;
  EXPECT_NE(full.find(R"("waveform_peaks":[0.0,0.5,0.1],)"), std::string::npos) << full;
  EXPECT_NE(full.find(R"("kind":"you_tube",)"), std::string::npos) << full;
  auto back = read_media_item(full);
  ASSERT_TRUE(back) << back.error().plain();
  // Whole-record equality proves that the written digits are enough to get the same floats and
  // doubles back.
  EXPECT_EQ(*back, full_item());
}

// JSON has no NaN, so the value is lost on writing. The test compares the single member instead of
// the whole item, since NaN is unequal to itself.
TEST(MediaItemJson, NanProgressIsWrittenAsNullAndReadsAsNone) {
  MediaItem m = bare_item();
  m.download_progress = std::nanf("");
  const std::string text = media_item_to_json(m);
  EXPECT_NE(text.find(R"("download_progress":null)"), std::string::npos);
  EXPECT_EQ(read_media_item(text)->download_progress, std::nullopt);
}

// A record's text with one member replaced (value given) or removed (value empty).
std::string with_member(const char* record, const std::string& key, const std::string& value) {
  // The ordered type keeps the keys where they were: a replaced member stays in place and a new
  // one goes to the end. The value is parsed as JSON too, so a string needs its own quotes, as in
  // "\"Vimeo\"".
  auto j = nlohmann::ordered_json::parse(record);
  // Empty text is no valid JSON value, which leaves it free to mean removal.
  if (value.empty()) {
    j.erase(key);
  } else {
    j[key] = nlohmann::ordered_json::parse(value);
  }
  return j.dump();
}
std::string bare_with(const std::string& key, const std::string& value) { return with_member(kBareItem, key, value); }

TEST(MediaItemJson, ReaderCases) {
  // These are accepted departures from the written form: an absent member with a default, an
  // absent nullable member, a variant given as an object with one null value, an unknown key with
  // nested content, and an integer where a double is stored.
  EXPECT_EQ(read_media_item(bare_with("volume_scale", ""))->volume_scale, 1.0);
  EXPECT_EQ(read_media_item(bare_with("proxy_path", ""))->proxy_path, std::nullopt);
  EXPECT_EQ(read_media_item(bare_with("kind", R"({"vimeo":null})"))->kind, MediaKind::vimeo);
  EXPECT_EQ(read_media_item(bare_with("extra", R"({"a":[1,{"b":null}]})"))->name, "clip");
  EXPECT_EQ(read_media_item(bare_with("duration_secs", "7"))->duration_secs, 7.0);

  // Absence and null are different cases. Without volume_scale the item reads as 1.0, but an
  // explicit null is refused, and tags or available must be present even though proxy_path may be
  // missing.
  const struct {
    std::string key, value, error;
  } cases[] = {
      {"volume_scale", "null", "invalid type: null, expected f64"},
      {"tags", "", "missing field `tags`"},
      {"available", "", "missing field `available`"},
      {"kind", R"("Vimeo")",
       "unknown variant `Vimeo`, expected one of `local_video`, `local_audio`, `you_tube`, `vimeo`, `remote_video`"},
      {"kind", "null", "invalid type: null, expected enum MediaKind"},
      {"width", "-1", "invalid value: integer `-1`, expected u32"},
      {"fps_num", "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"thumbnail_version", "null", "invalid type: null, expected u32"},
      {"tags", "null", "invalid type: null, expected a sequence"},
      {"proxying", "0", "invalid type: integer `0`, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto r = read_media_item(bare_with(c.key, c.value));
    ASSERT_FALSE(r) << c.key;
    // Only the start is compared, because the column that follows depends on where the edited
    // member sits in the text. The next check makes sure a position is there at all.
    EXPECT_EQ(r.error().plain().substr(0, c.error.size()), c.error) << r.error().plain();
    EXPECT_NE(r.error().plain().find(" at line 1 column "), std::string::npos);
  }
}

// The last three values, volume_scale, loop_mode and stale, may be left off an array, so 23 - 3 =
// 20 values are enough. Their values in kBareItem equal the defaults, which is why the shortened
// arrays still read as bare_item.
TEST(MediaItemJson, ArrayFormHolds20To23Values) {
  auto all = nlohmann::ordered_json::parse(kBareItem);
  auto values = nlohmann::ordered_json::array();
  for (auto& [k, v] : all.items()) values.push_back(v);
  ASSERT_EQ(values.size(), 23u);
  // Runs from one value too few to one too many. Shortening gives 19 to 23, and 24 needs an extra
  // value pushed on the end.
  for (std::size_t n = 19; n <= 24; ++n) {
    auto arr = values;
    while (arr.size() > n) arr.erase(arr.size() - 1);
    if (n == 24) arr.push_back(1);
    auto r = read_media_item(arr.dump());
    if (n >= 20 && n <= 23) {
      ASSERT_TRUE(r) << n << ": " << r.error().plain();
      EXPECT_EQ(*r, bare_item());
    } else {
      ASSERT_FALSE(r);
      // Both expected prefixes are 20 characters long. Too few values is a length error, while the
      // extra one is reported as trailing characters.
      EXPECT_EQ(r.error().plain().substr(0, 20), n == 19 ? "invalid length 19, e" : "trailing characters ");
    }
  }
  EXPECT_EQ(read_media_item("[]").error().plain(),
            "invalid length 0, expected struct MediaItem with 23 elements at line 1 column 2");
}

TEST(SceneJson, FieldsAndGridRange) {
  // Leaves out the grid size, so the text below also fixes its defaults of 8 columns and 4 rows.
  // The repeated id "a" must be kept, as media_ids is a list and not a set.
  Scene s{"s1", "Scene 1", {"a", "a", "b"}};
  EXPECT_EQ(json::to_json(s), R"({"id":"s1","name":"Scene 1","media_ids":["a","a","b"],"grid_cols":8,"grid_rows":4})");
  std::string out;
  serialize_scene(out, s);
  EXPECT_EQ(*read_scene(out), s);

  // Both ends of the u8 range are accepted, including a grid with 0 rows; the reader applies no
  // narrower limit.
  EXPECT_EQ(read_scene(R"({"id":"s","name":"n","media_ids":[],"grid_cols":255,"grid_rows":0})")->grid_cols, 255);
  // Columns count from 1 and point at the last character consumed. In the first case 48 characters
  // come before the number, so 256 ends at column 51; a missing field is reported at the closing
  // brace.
  const struct {
    std::string text, error;
  } cases[] = {
      {R"({"id":"s","name":"n","media_ids":[],"grid_cols":256,"grid_rows":4})",
       "invalid value: integer `256`, expected u8 at line 1 column 51"},
      {R"({"id":"s","name":"n","media_ids":[],"grid_cols":8.0,"grid_rows":4})",
       "invalid type: floating point `8.0`, expected u8 at line 1 column 51"},
      {R"({"id":"s","name":"n","media_ids":[],"grid_cols":8})", "missing field `grid_rows` at line 1 column 50"},
      {R"(["s","n",[],8])", "invalid length 4, expected struct Scene with 5 elements at line 1 column 14"},
      {R"(["s","n",[],8,4,4])", "trailing characters at line 1 column 17"},
      {R"("s")", "invalid type: string \"s\", expected struct Scene at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_scene(c.text).error().plain(), c.error) << c.text;
}

TEST(EndpointJson, DefaultsAndForms) {
  // Holds the defaults for what the two short texts below omit: empty name, empty body and the
  // filter both. The array form needs three values because url is the third member.
  const Endpoint minimal{"e1", "", "http://h/x", "", EndpointFilter::both};
  EXPECT_EQ(*read_endpoint(R"({"url":"http://h/x","id":"e1"})"), minimal);
  EXPECT_EQ(*read_endpoint(R"(["e1","","http://h/x"])"), minimal);
  EXPECT_EQ(json::to_json(minimal), R"({"id":"e1","name":"","url":"http://h/x","body":"","filter":"both"})");
  // Both id and url are missing here, and the error names id, the earlier one in member order.
  EXPECT_EQ(read_endpoint(R"({"name":"n"})").error().plain(), "missing field `id` at line 1 column 12");
  EXPECT_EQ(read_endpoint(R"({"id":"e"})").error().plain(), "missing field `url` at line 1 column 10");
  EXPECT_EQ(read_endpoint(R"(["e1"])").error().plain(),
            "invalid length 1, expected struct Endpoint with 5 elements at line 1 column 6");

  // update_endpoints reads its argument from the parsed value.
  auto list = json::from_value<std::vector<Endpoint>>(nlohmann::json::parse(
      R"([{"id":"a","url":"u","filter":"audio_only","x":1},{"id":"b","url":"v","filter":{"video_only":null}}])"));
  // An unknown key is skipped in a parsed value as well, and the filter may be a plain string or
  // an object with one null member.
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at(0).filter, EndpointFilter::audio_only);
  EXPECT_EQ(list->at(1).filter, EndpointFilter::video_only);
  auto bad = json::from_value<std::vector<Endpoint>>(nlohmann::json::parse(R"([{"id":"a","url":"u","filter":"all"}])"));
  EXPECT_EQ(bad.error().plain(), "unknown variant `all`, expected one of `both`, `video_only`, `audio_only`");
  EXPECT_EQ(read_endpoint_filter(nlohmann::json("video_only")).value(), EndpointFilter::video_only);
  EXPECT_FALSE(read_endpoint_filter(nlohmann::json(1)));
  // Indexes count from 0 in written order, and names must match exactly, so "URL" finds nothing.
  EXPECT_EQ(endpoint_field_index("url"), 2u);
  EXPECT_EQ(endpoint_field_index("filter"), 4u);
  EXPECT_EQ(endpoint_field_index("URL"), std::nullopt);
}

// The eight keys that have no default in the reader. The six that follow them in the written form
// may be absent.
constexpr const char* kRequiredSettings =
    R"({"announce_name":"A","download_path":"/d","proxy_media_path":"/p","thumbnail_cache_path":"/t",)"
    R"("api_port":7878,"proxy_encoder":"libx264","output_width":1920,"output_height":1080})";

std::string settings_with(const std::string& key, const std::string& value) {
  return with_member(kRequiredSettings, key, value);
}

TEST(SettingsJson, RequiredKeysAndDefaults) {
  // The explicit string_view picks the overload that parses text. The other overload takes a JSON
  // value, to which a character pointer could also convert.
  auto s = read_settings(std::string_view(kRequiredSettings));
  ASSERT_TRUE(s) << s.error().plain();
  EXPECT_EQ(s->kvq_video_codec, "raw");
  EXPECT_EQ(s->kvq_bitrate_kbps, 8000u);
  EXPECT_EQ(s->kvq_gop_size, 30u);
  EXPECT_EQ(s->kvq_fec_n, 4);
  EXPECT_FALSE(s->ndi_enabled);
  EXPECT_TRUE(s->warn_jobs_at_exit);
  EXPECT_EQ(default_kvq_video_codec(), "raw");

  // Defaults are written out in full, so a text of 8 keys comes back as 14.
  const std::string text = serialize_settings(*s);
  EXPECT_EQ(text,
            R"({"announce_name":"A","download_path":"/d","proxy_media_path":"/p","thumbnail_cache_path":"/t",)"
            R"("api_port":7878,"proxy_encoder":"libx264","output_width":1920,"output_height":1080,)"
            R"("kvq_video_codec":"raw","kvq_bitrate_kbps":8000,"kvq_gop_size":30,"kvq_fec_n":4,)"
            R"("ndi_enabled":false,"warn_jobs_at_exit":true})");
  EXPECT_EQ(*read_settings(nlohmann::json::parse(text)), *s);
  EXPECT_EQ(read_settings(std::string_view(settings_with("theme", R"("dark")")))->announce_name, "A");
  // The reader checks the integer type but not whether the port is usable, so 0 passes.
  EXPECT_EQ(read_settings(std::string_view(settings_with("api_port", "0")))->api_port, 0);
  EXPECT_EQ(read_settings(std::string_view(settings_with("kvq_fec_n", "2")))->kvq_fec_n, 2);
  EXPECT_EQ(settings_field_index("api_port"), 4u);
  EXPECT_EQ(settings_field_index("warn_jobs_at_exit"), 13u);
  EXPECT_EQ(settings_field_index("Api_port"), std::nullopt);
}

TEST(SettingsJson, ReaderErrors) {
  // The keys are erased in reverse order to show that the error follows member order:
  // download_path is named although output_height is missing too.
  auto without_two = nlohmann::ordered_json::parse(kRequiredSettings);
  without_two.erase("output_height");
  without_two.erase("download_path");
  const struct {
    std::string text, error;
  } cases[] = {
      {without_two.dump(), "missing field `download_path`"},
      {R"({"api_port":7878,"api_port":7878})", "duplicate field `api_port`"},
      {settings_with("kvq_fec_n", "300"), "invalid value: integer `300`, expected u8"},
      {settings_with("api_port", "70000"), "invalid value: integer `70000`, expected u16"},
      {settings_with("api_port", "7878.0"), "invalid type: floating point `7878.0`, expected u16"},
      {settings_with("ndi_enabled", "null"), "invalid type: null, expected a boolean"},
      {R"(["A","/d","/p","/t",7878,"libx264",1920])", "invalid length 7, expected struct Settings with 14 elements"},
  };
  for (const auto& c : cases) {
    auto r = read_settings(std::string_view(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().plain().substr(0, c.error.size()), c.error) << r.error().plain();
    // The same rules for a parsed argument, without a position.
    auto v = read_settings(nlohmann::json::parse(c.text));
    // Parsing into a JSON value folds a repeated key into one, so the duplicate can be seen only
    // in the text. That case is left out of the comparison.
    if (c.error.find("duplicate") == std::string::npos) {
      EXPECT_EQ(v.error().plain(), c.error);
    }
  }
  // Eight required values plus one optional value. The ninth lands in kvq_video_codec and the
  // members after it take their defaults.
  auto arr = read_settings(std::string_view(R"(["A","/d","/p","/t",7878,"libx264",1920,1080,"h264"])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->kvq_video_codec, "h264");
  EXPECT_EQ(arr->kvq_gop_size, 30u);
}

TEST(Uuid, RandomVersion4LowerCaseHyphenated) {
  // The fixed 4 in the third group is the version digit, and the fourth group must start with 8,
  // 9, a or b, the variant bits.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = new_uuid();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // A set drops repeats, so 100 entries after 100 rounds means no id came twice.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace vorn
