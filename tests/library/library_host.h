#pragma once
// A library test through the real start-up and dispatcher: a private HOME, an optional
// state file written before start, and checks on what the state file holds afterwards.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/records.h"
#include "support/media_item.h"
#include "support/state_seed.h"
#include "support/testhost.h"

namespace vorn::testing {

using nlohmann::json;

// What tells a rewrite from no write: the file is replaced by a rename, so a save gives it
// a new inode even when the text comes out the same.
struct FileStamp {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  std::string text;
  bool operator==(const FileStamp&) const = default;
};

// A local video named after its id; a case adds what it is about with the builder's setters.
inline MediaItemBuilder seed_item(const std::string& id, std::vector<std::string> tags = {}) {
  return media_item(id)
      .name(id)
      .kind(MediaKind::local_video)
      .source("/media/" + id + ".mp4")
      .tags(std::move(tags))
      .available();
}

inline Scene seed_scene(const std::string& id, std::vector<std::string> media_ids = {}) {
  Scene s;
  s.id = id;
  s.name = "Scene " + id;
  s.media_ids = std::move(media_ids);
  return s;
}

class LibraryHost : public ::testing::Test {
 protected:
  fs::path data_dir() const { return data_dir_in(home_->path()); }
  fs::path state_path() const { return state_file_in(home_->path()); }
  fs::path proxy_dir() const { return home_->path() / "proxy"; }
  fs::path thumb_dir() const { return home_->path() / "thumbs"; }

  // Stored settings whose folders sit in this test's HOME.
  Settings seed_settings() const { return home_settings(home_->path()); }

  // A state with the scenes given (the first active unless `active` says otherwise).
  State seed_state(std::vector<Scene> scenes, std::vector<MediaItem> media = {}) const {
    State st;
    st.active_scene_id = scenes.empty() ? std::nullopt : std::optional(scenes.front().id);
    st.scenes = std::move(scenes);
    st.media = std::move(media);
    st.settings = seed_settings();
    return st;
  }

  void seed(const State& st) { write_state_file(home_->path(), st); }

  void start() {
    host_ = std::make_unique<Host>(HostOptions{.home = home_->path().string()});
    ASSERT_TRUE(host_->start());
  }

  // Ends the host and starts over with an empty HOME.
  void fresh_home() {
    host_.reset();
    home_ = std::make_unique<TempDir>();
  }

  void seed_and_start(const State& st) {
    seed(st);
    start();
  }

  json call(const std::string& cmd, const json& args = json::object()) {
    auto r = host_->call(cmd, args);
    EXPECT_TRUE(r) << "no reply to " << cmd;
    return r ? *r : json();
  }
  // The reply value of a call that must succeed.
  json ok(const std::string& cmd, const json& args = json::object()) {
    json r = call(cmd, args);
    EXPECT_TRUE(r.contains("ok")) << cmd << " " << args.dump() << " -> " << r.dump();
    return r.value("ok", json());
  }
  // The error text of a call that must fail.
  std::string err(const std::string& cmd, const json& args = json::object()) {
    json r = call(cmd, args);
    EXPECT_TRUE(r.contains("err")) << cmd << " " << args.dump() << " -> " << r.dump();
    return r.value("err", "");
  }
  // The exact reply text.
  std::string raw(const std::string& cmd, const json& args = json::object()) {
    return ok("raw_reply", {{"cmd", cmd}, {"args", args}}).get<std::string>();
  }

  json state_file() const { return json::parse(read_file(state_path())); }
  FileStamp stamp() const {
    struct stat sb {};
    if (::stat(state_path().c_str(), &sb) != 0) return {};
    return {sb.st_ino, std::int64_t(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec, read_file(state_path())};
  }
  // The ids of a list of records in the state file.
  static std::vector<std::string> ids(const json& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["id"].get<std::string>());
    return out;
  }
  std::vector<std::string> scene_ids() const { return ids(state_file()["scenes"]); }

  // A new one per fresh start.
  std::unique_ptr<TempDir> home_ = std::make_unique<TempDir>();
  std::unique_ptr<Host> host_;
};

inline void touch(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A version-4 UUID as the library writes ids.
inline const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

}  // namespace vorn::testing
