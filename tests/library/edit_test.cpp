// Editing and removing media items through the real dispatcher.
#include "library/edit.h"
#include "library_host.h"

namespace vorn::testing {
namespace {

// Each test seeds the state before the host starts, sends commands to the running host, then
// judges the result mainly from the state file, so a correct reply with nothing stored still
// fails.
class Edits : public LibraryHost {
 protected:
  // m1 with a thumbnail of version 3 (the file on disk), listed by scenes a and b.
  void start_with_items() {
    MediaItem m1 = seed_item("m1", {"old"});
    m1.thumbnail_path = (thumb_dir() / "m1.jpg").string();
    m1.thumbnail_version = 3;
    touch(*m1.thumbnail_path);
    // Scene a lists m1 and m2, scene b lists m2 alone. The pool order is m1 then m2, which is why
    // media[0] in a full state is m1.
    seed_and_start(seed_state({seed_scene("a", {"m1", "m2"}), seed_scene("b", {"m2"})}, {m1, seed_item("m2")}));
  }
  // Parses the file anew on each call, so it shows the effect of the last command. An id that is
  // not in the pool gives a null json, and indexing that gives null again, so a check for null
  // alone cannot tell a cleared field from a lost item.
  json item(const std::string& id) const {
    const json file = state_file();
    for (const auto& m : file["media"])
      if (m["id"] == id) return m;
    return json();
  }
};

}  // namespace

TEST_F(Edits, FieldsAreStoredExactlyAsSent) {
  start_with_items();
  // Outer blanks catch trimming; the quote, backslash, control bytes and line feed must be escaped
  // in JSON; the last characters take two and four bytes in UTF-8.
  const std::string odd = "  x \"q\" \\ \x01\x1f\n\xc3\xa9\xf0\x9f\x8e\xac ";
  EXPECT_TRUE(ok("rename_media", {{"id", "m1"}, {"name", odd}}).is_null());
  EXPECT_EQ(item("m1")["name"], odd);
  EXPECT_TRUE(ok("rename_media", {{"id", "m2"}, {"name", ""}}).is_null());
  EXPECT_EQ(item("m2")["name"], "");

  // The item keeps its list as sent, with the order, the second "B" and the blank in " a".
  EXPECT_TRUE(ok("update_tags", {{"id", "m1"}, {"tags", {"B", "a", "B", " a"}}}).is_null());
  EXPECT_EQ(item("m1")["tags"], json({"B", "a", "B", " a"}));
  // The overall list is a sorted set: "B" appears once, and by byte value the blank (0x20) comes
  // before B (0x42) and a (0x61). The seeded tag "old" is gone because the update replaced the
  // whole list.
  EXPECT_EQ(ok("get_all_tags"), json({" a", "B", "a"}));
  EXPECT_TRUE(ok("update_tags", {{"id", "m1"}, {"tags", json::array()}}).is_null());
  EXPECT_EQ(item("m1")["tags"], json::array());

  // The path is stored without the file having to exist, and setting it leaves the version at 3.
  const std::string missing = (home_->path() / "no such.jpg").string();
  EXPECT_TRUE(ok("set_thumbnail", {{"id", "m1"}, {"path", missing}}).is_null());
  EXPECT_EQ(item("m1")["thumbnail_path"], missing);
  EXPECT_EQ(item("m1")["thumbnail_version"], 3);

  // The console's reload sees what the file holds.
  const json full = ok("get_full_state");
  EXPECT_EQ(full["media"][0]["name"], odd);
  EXPECT_EQ(full["media"][0]["thumbnail_path"], missing);
}

TEST_F(Edits, ResetThumbnailClearsThePathOnly) {
  start_with_items();
  EXPECT_TRUE(ok("reset_thumbnail", {{"id", "m1"}}).is_null());
  // This would also hold if m1 had vanished; the version check that follows shows the item is
  // still there.
  EXPECT_TRUE(item("m1")["thumbnail_path"].is_null());
  EXPECT_EQ(item("m1")["thumbnail_version"], 3);
  EXPECT_TRUE(fs::exists(thumb_dir() / "m1.jpg"));
  // Already clear: still answered and written.
  const FileStamp before = stamp();
  EXPECT_TRUE(ok("reset_thumbnail", {{"id", "m1"}}).is_null());
  // The contents are the same as before, so only a new inode can show that the file was replaced
  // by another one.
  EXPECT_NE(stamp().inode, before.inode);
}

TEST_F(Edits, UnknownItemIsRefusedWithoutAWrite) {
  start_with_items();
  const FileStamp before = stamp();
  // "M1" shows that ids are compared with case, and the empty id is refused like other unknown
  // ones.
  const json calls[] = {
      {{"cmd", "rename_media"}, {"args", {{"id", "nope"}, {"name", "n"}}}},
      {{"cmd", "update_tags"}, {"args", {{"id", "nope"}, {"tags", {"t"}}}}},
      {{"cmd", "set_thumbnail"}, {"args", {{"id", "nope"}, {"path", "/x.jpg"}}}},
      {{"cmd", "reset_thumbnail"}, {"args", {{"id", "M1"}}}},
      {{"cmd", "rename_media"}, {"args", {{"id", ""}, {"name", "n"}}}},
  };
  for (const auto& c : calls) EXPECT_EQ(err(c["cmd"], c["args"]), "media not found") << c.dump();
  EXPECT_EQ(stamp(), before);
}

TEST_F(Edits, RemoveMediaLeavesPoolAndEveryScene) {
  MediaItem m1 = seed_item("m1");
  m1.thumbnail_path = (thumb_dir() / "m1.jpg").string();
  m1.proxy_path = (proxy_dir() / "m1_proxy.mp4").string();
  touch(*m1.thumbnail_path);
  touch(*m1.proxy_path);
  touch(proxy_dir() / "m1.peaks.bin", std::string(8, '\0'));
  // Scene a lists m1 twice, so removing just the first match would fail. Scene b holds nothing but
  // m1 and is the active one: it must stay, empty and still active.
  State st = seed_state({seed_scene("a", {"m1", "m2", "m1"}), seed_scene("b", {"m1"}), seed_scene("c", {"m2"})},
                        {seed_item("m0"), m1, seed_item("m2")});
  st.active_scene_id = "b";
  seed_and_start(st);

  EXPECT_TRUE(ok("remove_media", {{"id", "m1"}}).is_null());
  const json file = state_file();
  EXPECT_EQ(ids(file["media"]), (std::vector<std::string>{"m0", "m2"}));
  EXPECT_EQ(file["scenes"][0]["media_ids"], json({"m2"}));
  EXPECT_EQ(file["scenes"][1]["media_ids"], json::array());
  EXPECT_EQ(file["scenes"][2]["media_ids"], json({"m2"}));
  EXPECT_EQ(file["active_scene_id"], "b");
  EXPECT_FALSE(fs::exists(proxy_dir() / "m1.peaks.bin"));
  // The rest are orphans now, for the orphan cleanup to find.
  EXPECT_TRUE(fs::exists(*m1.thumbnail_path));
  EXPECT_TRUE(fs::exists(*m1.proxy_path));
  EXPECT_EQ(ok("get_full_state")["media"].size(), 2u);
}

// Unlike the edits, which refuse an unknown id, removal answers null, replaces the state file and
// still deletes the peaks file named after the id.
TEST_F(Edits, RemoveUnknownItemStillWritesAndDropsItsPeaks) {
  start_with_items();
  touch(proxy_dir() / "ghost.peaks.bin");
  const FileStamp before = stamp();
  EXPECT_TRUE(ok("remove_media", {{"id", "ghost"}}).is_null());
  EXPECT_NE(stamp().inode, before.inode);
  EXPECT_EQ(ids(state_file()["media"]), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_FALSE(fs::exists(proxy_dir() / "ghost.peaks.bin"));
}

TEST_F(Edits, RemoveMediaNeverDeletesOutsideTheProxyFolder) {
  start_with_items();
  // Each would name a file other than "<proxy>/<id>.peaks.bin" of a plain id.
  const fs::path outside = home_->path() / "x.peaks.bin";
  touch(outside);
  touch(proxy_dir() / "sub" / "y.peaks.bin");
  // This is the name the id ".." would give: ".." followed by ".peaks.bin". It lies inside the
  // proxy folder, yet must survive, since ".." is not a plain id.
  touch(proxy_dir() / "...peaks.bin");
  // The length 11 keeps the NUL inside the id. Without it the string would end at "m2" and the
  // call would remove a real item.
  for (const std::string& id : std::vector<std::string>{"../x", "sub/y", "..", std::string("m2\0/../../x", 11), ""}) {
    EXPECT_TRUE(ok("remove_media", {{"id", id}}).is_null()) << id;
  }
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(proxy_dir() / "sub" / "y.peaks.bin"));
  EXPECT_TRUE(fs::exists(proxy_dir() / "...peaks.bin"));
  // The library still behaves as for any unknown id.
  EXPECT_EQ(ids(state_file()["media"]), (std::vector<std::string>{"m1", "m2"}));
}

TEST_F(Edits, MissingArgumentsChangeNothing) {
  start_with_items();
  const FileStamp before = stamp();
  touch(proxy_dir() / "m1.peaks.bin");
  struct Case {
    const char* cmd;
    json args;
    const char* err;
  };
  // A missing key and a null value are told apart in the message. Several cases carry one valid
  // argument, such as the id m1, to show that it is not acted on when the other is bad.
  const Case cases[] = {
      {"remove_media", json::object(),
       "invalid args `id` for command `remove_media`: command remove_media missing required key id"},
      {"remove_media", {{"id", nullptr}}, "invalid args `id` for command `remove_media`: invalid type: null, expected a string"},
      {"rename_media", {{"id", "m1"}},
       "invalid args `name` for command `rename_media`: command rename_media missing required key name"},
      {"update_tags", {{"id", "m1"}, {"tags", "a"}},
       "invalid args `tags` for command `update_tags`: invalid type: string \"a\", expected a sequence"},
      {"set_thumbnail", {{"path", "/p.jpg"}},
       "invalid args `id` for command `set_thumbnail`: command set_thumbnail missing required key id"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.cmd, c.args), c.err) << c.args.dump();
  EXPECT_EQ(stamp(), before);
  // The bad remove_media calls never got as far as deleting a peaks file.
  EXPECT_TRUE(fs::exists(proxy_dir() / "m1.peaks.bin"));
  EXPECT_EQ(ok("get_full_state")["media"].size(), 2u);
}

TEST(EditHelpers, PlainFileNames) {
  // Dots matter only when they are the whole name "." or "..", so "...", ".hidden" and "a..b"
  // pass, as do blanks and bytes beyond ASCII.
  for (std::string_view id : {"m1", "3f2a-uuid", "...", ".hidden", "a..b", "a b", "\xc3\xa9"})
    EXPECT_TRUE(library::is_plain_file_name(id)) << id;
  // The explicit length 3 keeps the NUL in view; a bare literal would be read as "a", which is a
  // plain name.
  for (std::string_view id : std::vector<std::string_view>{"", ".", "..", "/", "a/b", "../x", "/abs", std::string_view("a\0b", 3)})
    EXPECT_FALSE(library::is_plain_file_name(id)) << id;
}

}  // namespace vorn::testing
