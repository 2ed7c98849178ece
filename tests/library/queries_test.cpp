// The console's picture of the library: get_full_state and get_all_tags.
#include <regex>

#include "library/queries.h"
#include "library_host.h"

namespace vorn::testing {
namespace {

// Replies are compared as raw text where key order or the form of a number matters, and as parsed
// JSON where only the values do, since parsing sorts the keys. State and cache files are put in
// place before the host starts. The last two tests call the library functions directly, with
// inputs that are awkward to bring about through a running host.
class Queries : public LibraryHost {};

}  // namespace

TEST_F(Queries, FreshHomeAnswersTheOneEmptySceneInKeyOrder) {
  start();
  const std::string text = raw("get_full_state");
  const json parsed = json::parse(text);
  // The id is new for each HOME, so it is read from the reply and put into the expected text,
  // where the scene and the active id must both carry it.
  const std::string id = parsed["active_scene_id"].get<std::string>();
  EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
  EXPECT_EQ(text, "{\"media\":[],\"scenes\":[{\"id\":\"" + id +
                      "\",\"name\":\"Scene 1\",\"media_ids\":[],\"grid_cols\":8,\"grid_rows\":4}],"
                      "\"active_scene_id\":\"" + id + "\",\"api_port\":7878}");
  // A query writes nothing: the fresh state reaches the disk only with a change.
  EXPECT_FALSE(fs::exists(state_path()));
}

TEST_F(Queries, ItemsCarryTheirPeaksAndThePortIsTheLiveOne) {
  State st = seed_state({seed_scene("s1", {"m1"})}, {seed_item("m1")});
  st.settings->api_port = 9100;
  // Peaks are read back from their cache file at start; the state file has none.
  const float peaks[] = {0.25f, 1.0f, 0.1f};
  // The cache is the bare bytes of the floats, 12 for these three, with no header.
  touch(proxy_dir() / "m1.peaks.bin", std::string(reinterpret_cast<const char*>(peaks), sizeof peaks));
  seed_and_start(st);

  const std::string text = raw("get_full_state");
  // Checked as text because 0.1f must print in its short float form; widened to double it would
  // read 0.10000000149011612.
  EXPECT_NE(text.find("\"waveform_peaks\":[0.25,1.0,0.1]"), std::string::npos) << text;
  EXPECT_NE(text.find(",\"api_port\":9100}"), std::string::npos) << text;
  const json full = json::parse(text);
  ASSERT_EQ(full["media"].size(), 1u);
  // Counts the keys of one item, so adding or dropping a field in the reply means changing this
  // number.
  EXPECT_EQ(full["media"][0].size(), 23u);
  EXPECT_EQ(full["media"][0]["id"], "m1");
  EXPECT_EQ(full["scenes"][0]["media_ids"], json({"m1"}));
}

TEST_F(Queries, DanglingActiveSceneIsAnsweredAsStored) {
  State st = seed_state({seed_scene("a"), seed_scene("b")});
  // Matches neither scene; the reply must not fall back to the first one.
  st.active_scene_id = "gone";
  seed_and_start(st);
  EXPECT_EQ(ok("get_full_state")["active_scene_id"], "gone");
}

TEST_F(Queries, TagsAreSortedByBytesOnceEachAndNeverFolded) {
  seed_and_start(seed_state({seed_scene("a", {"m1"})},
                            {seed_item("m1", {"b", "A"}), seed_item("m2", {"a", "b"}), seed_item("m3"),
                             // Items in no scene count too.
                             seed_item("m4", {"Live", "live", " live", "\xc3\xa9t\xc3\xa9", "z", "live"})}));
  // Space sorts before capitals, capitals before small letters, and the UTF-8 lead byte 0xC3 after
  // z. " live" keeps its space and stays apart from "live".
  EXPECT_EQ(ok("get_all_tags"), json({" live", "A", "Live", "a", "b", "live", "z", "\xc3\xa9t\xc3\xa9"}));
}

TEST_F(Queries, NoTagsIsAnEmptyList) {
  seed_and_start(seed_state({seed_scene("a")}, {seed_item("m1")}));
  EXPECT_EQ(ok("get_all_tags"), json::array());
}

TEST(AllTags, ShorterPrefixFirstAndBytesAboveAsciiLast) {
  // The byte 0xff is not valid UTF-8 and couldn't be sent in a JSON reply, hence the direct call.
  // It must compare as unsigned to come last. The empty tag is kept.
  std::vector<MediaItem> media{seed_item("1", {"ab", "a", "\xff", "abc", "a"}), seed_item("2", {"", "B"})};
  EXPECT_EQ(library::all_tags(media), (std::vector<std::string>{"", "B", "a", "ab", "abc", "\xff"}));
}

TEST(FullStateJson, NoActiveSceneIsNullAndKeysKeepTheirOrder) {
  Scene s = seed_scene("x");
  s.grid_cols = 0;
  s.grid_rows = 255;
  // Without an active scene the key stays, with null as its value, and the grid sizes 0 and 255
  // are written as they are stored.
  EXPECT_EQ(library::full_state_json({}, {s}, std::nullopt, 1),
            "{\"media\":[],\"scenes\":[{\"id\":\"x\",\"name\":\"Scene x\",\"media_ids\":[],\"grid_cols\":0,"
            "\"grid_rows\":255}],\"active_scene_id\":null,\"api_port\":1}");
}

}  // namespace vorn::testing
