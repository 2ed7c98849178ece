// The scene commands through the real dispatcher, and what each leaves in the state file.
#include <regex>

#include "library/scenes.h"
#include "library_host.h"

namespace vorn::testing {
namespace {

// These tests drive the scene commands through a running host and compare what each command
// answers with what it leaves behind. A usual test seeds a state file, starts the host, sends
// commands, then checks the reply, the parsed state file and sometimes the full state held in
// memory. Where it matters whether a write happened at all, a file stamp taken after start-up is
// compared with a later one. The last two tests need no host: they call the reorder and remove
// functions directly, on scene lists with repeated ids.
class Scenes : public LibraryHost {
 protected:
  // Scenes a, b, c, the given one active.
  void start_with_abc(const std::string& active = "a") {
    // Only scene a holds an item, and the pool holds the matching m1, so a test can tell whether a
    // scene change touched its items.
    State st = seed_state({seed_scene("a", {"m1"}), seed_scene("b"), seed_scene("c")}, {seed_item("m1")});
    st.active_scene_id = active;
    seed_and_start(st);
  }
};

}  // namespace

TEST_F(Scenes, AddSceneAppendsInCallOrderAndLeavesTheActiveScene) {
  start_with_abc("b");
  // Both sent before either is answered: each runs as its own task, in call order.
  const int first = host_->send("add_scene", {{"name", "A"}});
  const int second = host_->send("add_scene", {{"name", "A"}});
  // A message without an id reads as 0 here instead of throwing.
  auto r1 = host_->wait_for([&](const json& j) { return j.value("id", 0) == first; }, std::chrono::seconds(10));
  auto r2 = host_->wait_for([&](const json& j) { return j.value("id", 0) == second; }, std::chrono::seconds(10));
  ASSERT_TRUE(r1 && r2);
  const json s1 = (*r1)["ok"], s2 = (*r2)["ok"];
  for (const json& s : {s1, s2}) {
    EXPECT_TRUE(std::regex_match(s["id"].get<std::string>(), kUuidV4)) << s.dump();
    // The new id is random, so it is copied from the reply. The equality then pins every other
    // field, including the default 8 by 4 grid, and rules out extra keys.
    EXPECT_EQ(s, json({{"id", s["id"]}, {"name", "A"}, {"media_ids", json::array()}, {"grid_cols", 8}, {"grid_rows", 4}}));
  }
  EXPECT_NE(s1["id"], s2["id"]);
  const json file = state_file();
  // Both scenes have the same name, so only the ids can show that the first call was appended
  // before the second.
  EXPECT_EQ(ids(file["scenes"]), (std::vector<std::string>{"a", "b", "c", s1["id"], s2["id"]}));
  EXPECT_EQ(file["scenes"][3], s1);
  EXPECT_EQ(file["active_scene_id"], "b");
}

TEST_F(Scenes, AddSceneRepliesTheSceneTextInRecordOrder) {
  start();
  const std::string text = raw("add_scene", {{"name", "q\"\\\n\x01\xc3\xa9"}});
  const std::string id = json::parse(text)["id"];
  EXPECT_EQ(text, "{\"id\":\"" + id + "\",\"name\":\"q\\\"\\\\\\n\\u0001\xc3\xa9\",\"media_ids\":[],\"grid_cols\":8,"
                                      "\"grid_rows\":4}");
}

TEST_F(Scenes, RemoveSceneMovesTheActiveSceneOnlyWhenItGoes) {
  struct Case {
    std::string active, remove, want_active;
    std::vector<std::string> want_scenes;
  };
  const Case cases[] = {
      {"a", "a", "b", {"b", "c"}},
      {"b", "b", "a", {"a", "c"}},  // the new first scene, not a neighbour
      {"c", "c", "a", {"a", "b"}},
      {"a", "c", "a", {"a", "b"}},
      {"b", "x", "b", {"a", "b", "c"}},  // nothing to remove, yet written
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.active + " active, removing " + c.remove);
    // Each case needs all three scenes again, since the case before it may have removed one.
    fresh_home();
    start_with_abc(c.active);
    const FileStamp before = stamp();
    EXPECT_TRUE(ok("remove_scene", {{"id", c.remove}}).is_null());
    const json file = state_file();
    EXPECT_EQ(scene_ids(), c.want_scenes);
    EXPECT_EQ(file["active_scene_id"], c.want_active);
    // The inode changes when a new file takes the old one's place, so this detects a write even
    // when the content is the same, as in the case that removes x.
    EXPECT_NE(stamp().inode, before.inode) << "the state file was not written";
    // The removed scene's items stay in the pool untouched.
    EXPECT_EQ(ids(file["media"]), std::vector<std::string>{"m1"});
    // In the first case the scene that held m1 is gone, yet the item must not be marked stale.
    EXPECT_EQ(file["media"][0]["stale"], false);
  }
}

TEST_F(Scenes, TheLastSceneIsNeverRemoved) {
  seed_and_start(seed_state({seed_scene("only")}));
  const FileStamp before = stamp();
  // With one scene left, even an id that matches nothing gets this error rather than a silent
  // success, so the count decides before the id does.
  for (const char* id : {"only", "other", ""}) {
    EXPECT_EQ(err("remove_scene", {{"id", id}}), "cannot remove the last scene") << id;
  }
  EXPECT_EQ(stamp(), before);
  EXPECT_EQ(ok("get_full_state")["scenes"].size(), 1u);
}

TEST_F(Scenes, UnknownSceneIsRefusedWithoutAWrite) {
  start_with_abc();
  const FileStamp before = stamp();
  const json calls[] = {
      {{"cmd", "rename_scene"}, {"args", {{"id", "x"}, {"name", "n"}}}},
      {{"cmd", "set_active_scene"}, {"args", {{"id", "x"}}}},
      {{"cmd", "set_scene_grid"}, {"args", {{"sceneId", "x"}, {"cols", 2}, {"rows", 2}}}},
      // Ids are compared exactly.
      {{"cmd", "rename_scene"}, {"args", {{"id", "A"}, {"name", "n"}}}},
      {{"cmd", "set_active_scene"}, {"args", {{"id", "a "}}}},
  };
  for (const auto& c : calls) EXPECT_EQ(err(c["cmd"], c["args"]), "scene not found") << c.dump();
  EXPECT_EQ(stamp(), before);
  // The equal stamp covers the disk; this covers the state in memory.
  EXPECT_EQ(ok("get_full_state")["active_scene_id"], "a");
}

TEST_F(Scenes, RenameActivateAndGridAreStoredAsSent) {
  start_with_abc();
  EXPECT_TRUE(ok("rename_scene", {{"id", "b"}, {"name", ""}}).is_null());
  EXPECT_TRUE(ok("rename_scene", {{"id", "c"}, {"name", "  Live \xe2\x80\x94 \"2\"\t"}}).is_null());
  EXPECT_TRUE(ok("set_active_scene", {{"id", "c"}}).is_null());
  // 0 and 255 are the two ends of the accepted range. Scene b gets them the other way round, so
  // swapped columns and rows would show.
  EXPECT_TRUE(ok("set_scene_grid", {{"sceneId", "a"}, {"cols", 0}, {"rows", 255}}).is_null());
  EXPECT_TRUE(ok("set_scene_grid", {{"sceneId", "b"}, {"cols", 255}, {"rows", 0}}).is_null());
  // One read after five commands also shows that each later write kept the earlier changes.
  const json file = state_file();
  EXPECT_EQ(file["scenes"][1]["name"], "");
  EXPECT_EQ(file["scenes"][2]["name"], "  Live \xe2\x80\x94 \"2\"\t");
  EXPECT_EQ(file["active_scene_id"], "c");
  EXPECT_EQ(file["scenes"][0]["grid_cols"], 0);
  EXPECT_EQ(file["scenes"][0]["grid_rows"], 255);
  EXPECT_EQ(file["scenes"][1]["grid_cols"], 255);
  EXPECT_EQ(file["scenes"][1]["grid_rows"], 0);
  EXPECT_EQ(file["scenes"][0]["media_ids"], json({"m1"}));
}

TEST_F(Scenes, GridValuesOutsideAByteAreArgumentErrorsAndNothingRuns) {
  start_with_abc();
  const FileStamp before = stamp();
  struct Case {
    json args;
    std::string err;
  };
  const std::string cols = "invalid args `cols` for command `set_scene_grid`: ";
  const std::string rows = "invalid args `rows` for command `set_scene_grid`: ";
  // A number out of range is an invalid value, the wrong JSON type is an invalid type, and an
  // absent key has its own text. 8.0 is refused although it is whole.
  const Case cases[] = {
      {{{"sceneId", "a"}, {"cols", 256}, {"rows", 4}}, cols + "invalid value: integer `256`, expected u8"},
      {{{"sceneId", "a"}, {"cols", -1}, {"rows", 4}}, cols + "invalid value: integer `-1`, expected u8"},
      {{{"sceneId", "a"}, {"cols", 8.0}, {"rows", 4}}, cols + "invalid type: floating point `8.0`, expected u8"},
      {{{"sceneId", "a"}, {"cols", "8"}, {"rows", 4}}, cols + "invalid type: string \"8\", expected u8"},
      {{{"sceneId", "a"}, {"cols", 8}}, rows + "command set_scene_grid missing required key rows"},
      {{{"sceneId", "a"}, {"cols", 8}, {"rows", nullptr}}, rows + "invalid type: null, expected u8"},
      // The first failing argument decides, even for a scene that does not exist.
      {{{"sceneId", "x"}, {"cols", 300}, {"rows", -5}}, cols + "invalid value: integer `300`, expected u8"},
  };
  for (const auto& c : cases) EXPECT_EQ(err("set_scene_grid", c.args), c.err) << c.args.dump();
  // A number written with an exponent is no integer either.
  auto r = host_->call("set_scene_grid", json::parse(R"({"sceneId":"a","cols":1e1,"rows":4})"));
  ASSERT_TRUE(r);
  // Finding the prefix at position 0 means "starts with"; how the number itself is printed is left
  // open.
  EXPECT_EQ(r->value("err", "").rfind(cols + "invalid type: floating point", 0), 0u) << r->dump();
  EXPECT_EQ(stamp(), before);
}

TEST_F(Scenes, ReorderPutsNamedScenesFirstAndKeepsTheRest) {
  start_with_abc("b");
  // From a, b, c: c is taken, x matches nothing, the second c finds none left, a is taken, and the
  // unnamed b follows, giving c, a, b.
  EXPECT_TRUE(ok("reorder_scenes", {{"sceneIds", {"c", "x", "c", "a"}}}).is_null());
  EXPECT_EQ(scene_ids(), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_TRUE(ok("reorder_scenes", {{"sceneIds", json::array()}}).is_null());
  EXPECT_EQ(scene_ids(), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(state_file()["active_scene_id"], "b");
  // One bad element refuses the whole list, so the valid "a" before it has no effect.
  EXPECT_EQ(err("reorder_scenes", {{"sceneIds", {"a", 1}}}),
            "invalid args `sceneIds` for command `reorder_scenes`: invalid type: integer `1`, expected a string");
}

TEST_F(Scenes, AFailedWriteAnswersItsTextAndKeepsTheChange) {
  start();
  ok("get_full_state");  // start-up has read the (missing) file
  // Tests run as root: a folder where the file should be is what makes the write fail.
  fs::create_directories(state_path());
  const std::string path = state_path().string();
  // The scene is added in memory before the write is tried, and the failure does not undo it.
  EXPECT_EQ(err("add_scene", {{"name", "kept"}}), "writing " + path);
  const json full = ok("get_full_state");
  // The scene present from start-up plus the one just added.
  ASSERT_EQ(full["scenes"].size(), 2u);
  EXPECT_EQ(full["scenes"][1]["name"], "kept");
  EXPECT_EQ(err("rename_scene", {{"id", full["scenes"][1]["id"]}, {"name", "again"}}), "writing " + path);
  EXPECT_EQ(ok("get_full_state")["scenes"][1]["name"], "again");
  // Once the file can be written, the next change carries the earlier ones with it.
  fs::remove(state_path());
  // This command changes only the active scene, but the whole state is written, so the name from
  // the failed rename reaches the disk too.
  EXPECT_TRUE(ok("set_active_scene", {{"id", full["scenes"][1]["id"]}}).is_null());
  EXPECT_EQ(state_file()["scenes"][1]["name"], "again");
}

TEST(SceneHelpers, ReorderNeverLosesOrDoublesAScene) {
  auto names = [](const std::vector<Scene>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.id);
    return out;
  };
  // Two scenes that share an id: each listed id takes the first one still left.
  const std::vector<Scene> old{seed_scene("a"), seed_scene("b"), seed_scene("a"), seed_scene("c")};
  struct Case {
    std::vector<std::string> ids, want;
  };
  // With c, a, a both copies of a are used up and b is left over. With b, b, x the second b and x
  // find nothing, so a, a, c follow in their old order.
  const Case cases[] = {
      {{}, {"a", "b", "a", "c"}},
      {{"c", "a", "a"}, {"c", "a", "a", "b"}},
      {{"b", "b", "x"}, {"b", "a", "a", "c"}},
  };
  // Only ids are compared, so which of the two a scenes comes first is not checked.
  for (const auto& c : cases) EXPECT_EQ(names(library::reordered_scenes(old, c.ids)), c.want);
}

TEST(SceneHelpers, RemovingEveryCopyOfTheActiveScene) {
  State st;
  st.scenes = {seed_scene("a"), seed_scene("b"), seed_scene("a")};
  st.active_scene_id = "a";
  // One call takes out both copies, leaving one of three scenes, and b becomes active because it
  // is now first.
  ASSERT_TRUE(library::remove_scene_from(st, "a"));
  ASSERT_EQ(st.scenes.size(), 1u);
  EXPECT_EQ(st.active_scene_id, "b");
  // The direct call returns the same text that the command answers with.
  EXPECT_EQ(library::remove_scene_from(st, "b").error().plain(), "cannot remove the last scene");
}

}  // namespace vorn::testing
