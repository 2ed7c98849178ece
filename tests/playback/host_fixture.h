#pragma once
// The playback commands through the program's own entry: vorn-testhost with recording
// outputs and a virtual clock, on a state file the test writes into a temporary HOME.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/records.h"
#include "support/media_item.h"
#include "support/sanitizer_time.h"
#include "support/state_seed.h"
#include "support/testhost.h"

namespace playback_host {

using namespace std::chrono_literals;
using nlohmann::json;
using vorn::MediaItem;
using vorn::MediaKind;
using vorn::testing::Host;
using vorn::testing::HostOptions;
using vorn::testing::TempDir;
namespace fs = std::filesystem;

inline MediaItem item(const std::string& id, MediaKind kind, std::optional<double> duration,
                      std::optional<std::string> local_path = std::nullopt) {
  return vorn::testing::media_item(id)
      .name("Clip " + id)
      .kind(kind)
      .duration_secs(duration)
      .local_path(std::move(local_path));
}

struct HostFixture : ::testing::Test {
  TempDir home;
  std::optional<Host> host;
  std::optional<vorn::Settings> settings;  // stored in the state file when set

  fs::path data_dir() const { return vorn::testing::data_dir_in(home.path()); }
  fs::path state_file() const { return vorn::testing::state_file_in(home.path()); }
  // A file that exists in the temporary folder (only its presence matters).
  std::string touch(const std::string& name) const {
    const auto p = home.path() / name;
    std::ofstream(p) << "x";
    return p.string();
  }

  // The outputs only record, and the files are stand-ins: every file counts as playable
  // unless a test asks for the real check.
  void start(const std::vector<MediaItem>& media,
             std::vector<std::string> args = {"--outputs", "record", "--clock", "virtual", "--media-check", "none"}) {
    vorn::State st;
    st.media = media;
    vorn::Scene scene{.id = "5e000000-0000-4000-8000-000000000001", .name = "Main"};
    for (const auto& m : media) scene.media_ids.push_back(m.id);
    st.scenes.push_back(scene);
    st.active_scene_id = scene.id;
    st.settings = settings;
    vorn::testing::write_state_file(home.path(), st);
    host.emplace(HostOptions{.args = std::move(args), .home = home.path().string(), .cwd = home.path().string()});
    ASSERT_TRUE(host->start());
    // The first answer means start-up is done and the recorders have the queues. Under the
    // sanitizers, reading a library of thousands of items beside other suites takes longer
    // than the 20 s a command gets.
    const auto first = host->call("test_state", json::object(),
                                  std::chrono::milliseconds(static_cast<long>(test_support::scaled(20'000))));
    ASSERT_TRUE(first && ok(*first)) << (first ? first->dump() : "no answer to test_state");
  }

  json call(const std::string& cmd, const json& args = json::object()) {
    auto r = host->call(cmd, args);
    return r ? *r : json{{"err", "no reply to " + cmd}};
  }
  static bool ok(const json& reply) { return reply.contains("ok"); }
  json state() { return call("test_state")["ok"]; }
  void advance(int ms) { ASSERT_TRUE(ok(call("test_clock", {{"advance_ms", ms}}))); }

  // Every queue line printed from now until `quiet` passes without one.
  std::vector<json> queue_lines(std::chrono::milliseconds quiet = 150ms) {
    std::vector<json> out;
    while (auto l = host->wait_for([](const json& j) { return j.contains("queue"); }, quiet)) out.push_back(*l);
    return out;
  }
  static std::vector<json> on(const std::vector<json>& lines, const std::string& queue) {
    std::vector<json> out;
    for (const auto& l : lines)
      if (l["queue"] == queue) out.push_back(l);
    return out;
  }
  // "queue msg" of each line, queue by queue (kvq_audio, kvq_video, ndi), each queue in its
  // own order: the three recorders print independently of one another.
  static std::vector<std::string> names(const std::vector<json>& lines) {
    std::vector<std::string> out;
    for (const char* q : {"kvq_audio", "kvq_video", "ndi"})
      for (const auto& l : on(lines, q)) out.push_back(l["queue"].get<std::string>() + " " + l["msg"].get<std::string>());
    return out;
  }

  json stored_item(const std::string& id) const {
    std::ifstream f(state_file());
    auto doc = json::parse(f);
    for (auto& m : doc["media"])
      if (m["id"] == id) return m;
    return json();
  }
  ino_t state_inode() const {
    struct stat sb {};
    return ::stat(state_file().c_str(), &sb) == 0 ? sb.st_ino : 0;
  }
};

}  // namespace playback_host
