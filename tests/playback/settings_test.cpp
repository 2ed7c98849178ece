// The settings commands through the real start-up and dispatcher: what they answer, what
// the state file and the live settings hold afterwards, and when the kvq video stream is
// rebuilt.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "library/library_host.h"
#include "playback/settings_cmds.h"

namespace vorn::testing {
namespace {

// The order counts twice: the get_settings text must list its keys in exactly this sequence, and
// the array form of the argument is built from it by position. Indexes 0 to 7 are the keys that
// required() fills, 8 to 11 the four kvq encoding values, 12 and 13 the two switches.
const std::vector<std::string> kKeys = {"announce_name",    "download_path",    "proxy_media_path", "thumbnail_cache_path",
                                        "api_port",         "proxy_encoder",    "output_width",     "output_height",
                                        "kvq_video_codec",  "kvq_bitrate_kbps", "kvq_gop_size",     "kvq_fec_n",
                                        "ndi_enabled",      "warn_jobs_at_exit"};

// Plain nlohmann::json sorts object keys by name, so parsing with it would hide a wrong order in
// the reply.
std::vector<std::string> keys_in_order(const std::string& object_text) {
  // nlohmann's ordered_json keeps the text's order.
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(object_text);
  std::vector<std::string> out;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) out.push_back(it.key());
  return out;
}

class SettingsCmds : public LibraryHost {
 protected:
  fs::path log_path() const { return data_dir() / "vorn-ziru.log"; }
  // Counts what the log holds at this moment, without waiting. Call it after log_shows() has seen
  // the last expected line, or after a pause when no line is expected.
  size_t reconfigured_lines() const {
    const std::string log = read_file(log_path());
    size_t n = 0;
    // The search goes on one character past the last hit; starting again at the hit itself would
    // find it for ever.
    for (size_t at = log.find("[KVQ] reconfigured:"); at != std::string::npos; at = log.find("[KVQ] reconfigured:", at + 1))
      ++n;
    return n;
  }
  // Waits (at most 2 s) for the log to name `line`.
  bool log_shows(const std::string& line) const {
    // The whole log is read again about every 20 ms, so a line written after the command's reply
    // is still found. The steady clock keeps the limit right if the system time is changed.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
      if (read_file(log_path()).find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The eight required keys of the seeded settings.
  json required(const Settings& s) const {
    // The four kvq values and the two switches are left out on purpose, so an update built from
    // this shows what the command fills in for them.
    return {{"announce_name", s.announce_name},     {"download_path", s.download_path},
            {"proxy_media_path", s.proxy_media_path}, {"thumbnail_cache_path", s.thumbnail_cache_path},
            {"api_port", s.api_port},               {"proxy_encoder", s.proxy_encoder},
            {"output_width", s.output_width},       {"output_height", s.output_height}};
  }
  // Reads the settings the program runs with, out of dump_state. They can differ from what
  // get_settings answers: after a port change that one gives the new port and this one the old.
  json live_settings() { return ok("dump_state")["settings"]; }
};

}  // namespace

TEST(KvqCodecNumber, OnlyExactLowerCaseNamesPickAnEncoder) {
  // The number is the codec's wire value, and 0 is what any text other than the two exact names
  // gives. A capital letter or a trailing space is enough to get 0, and the alias "hevc" gets it
  // too.
  const std::pair<std::string, int> cases[] = {{"h264", 1}, {"h265", 2}, {"H264", 0}, {"h264 ", 0},
                                               {"", 0},     {"raw", 0},  {"hevc", 0}};
  for (const auto& [text, want] : cases) EXPECT_EQ(kvq::wire(kvq::codec_from_name(text)), want) << '"' << text << '"';
  Settings s;
  s.kvq_video_codec = "h265";
  s.kvq_bitrate_kbps = 5000;
  s.kvq_gop_size = 60;
  s.kvq_fec_n = 8;
  // The four values all differ from each other, so two swapped fields would fail the comparison.
  EXPECT_EQ(playback::reconfig_from(s), (outputs::KvqReconfig{5000, 60, vorn::kvq::Codec::H265, 8}));
}

TEST_F(SettingsCmds, FirstGetStoresTheLiveRecordAndLaterGetsDoNotWrite) {
  start();
  const std::string text = raw("get_settings");
  EXPECT_EQ(keys_in_order(text), kKeys);
  const json file = state_file();
  ASSERT_TRUE(file["settings"].is_object()) << file.dump();
  EXPECT_EQ(file["settings"], json::parse(text));
  // Taken after the first get, because that one writes the record; from here on the file must stay
  // as it is.
  const FileStamp before = stamp();
  EXPECT_EQ(raw("get_settings"), text);
  EXPECT_EQ(stamp(), before);
}

TEST_F(SettingsCmds, UpdateStoresAllFourteenAndKeepsTheRunningPort) {
  seed_and_start(seed_state({seed_scene("a")}));
  json arg = required(seed_settings());
  arg["api_port"] = 9000;
  arg["announce_name"] = "Studio B";
  arg["unknown_key"] = "ignored";
  EXPECT_TRUE(ok("update_settings", {{"settings", arg}}).is_null());

  const json stored = state_file()["settings"];
  // Eight keys came in with the argument and six were filled in. A stored unknown_key would make
  // it 15.
  EXPECT_EQ(stored.size(), 14u);
  EXPECT_EQ(stored["api_port"], 9000);
  EXPECT_EQ(stored["kvq_video_codec"], "raw");
  EXPECT_EQ(stored["kvq_bitrate_kbps"], 8000);
  EXPECT_EQ(stored["kvq_gop_size"], 30);
  EXPECT_EQ(stored["kvq_fec_n"], 4);
  EXPECT_EQ(stored["ndi_enabled"], false);
  EXPECT_EQ(stored["warn_jobs_at_exit"], true);
  EXPECT_EQ(ok("get_settings")["api_port"], 9000);

  const json live = live_settings();
  // The new port is stored and answered, but the running settings keep the port the program was
  // started with, while the new name applies at once.
  EXPECT_EQ(live["api_port"], kDefaultApiPort);
  EXPECT_EQ(live["announce_name"], "Studio B");
}

TEST_F(SettingsCmds, OnlyAChangedEncodingRebuildsTheVideoStream) {
  seed_and_start(seed_state({seed_scene("a")}));
  // The same argument is changed step by step, so each update carries the earlier changes along.
  json arg = required(seed_settings());
  // Same encoding as running (raw, 8000, 30, 4): a folder change alone leaves the stream.
  arg["download_path"] = (home_->path() / "elsewhere").string();
  EXPECT_TRUE(ok("update_settings", {{"settings", arg}}).is_null());

  arg["kvq_video_codec"] = "h264";
  EXPECT_TRUE(ok("update_settings", {{"settings", arg}}).is_null());
  EXPECT_TRUE(log_shows("[KVQ] reconfigured: codec=1, bitrate=8000, gop=30, fec_n=4")) << read_file(log_path());

  // The same four again with another folder: nothing to rebuild.
  arg["download_path"] = (home_->path() / "third").string();
  EXPECT_TRUE(ok("update_settings", {{"settings", arg}}).is_null());
  arg["kvq_fec_n"] = 8;
  EXPECT_TRUE(ok("update_settings", {{"settings", arg}}).is_null());
  EXPECT_TRUE(log_shows("[KVQ] reconfigured: codec=1, bitrate=8000, gop=30, fec_n=8"));
  // Four updates, two with a changed encoding: raw to h264, then fec_n 4 to 8. A rebuild for a
  // folder change would make the count 3 or more.
  EXPECT_EQ(reconfigured_lines(), 2u) << read_file(log_path());
  EXPECT_EQ(live_settings()["kvq_video_codec"], "h264");
}

TEST_F(SettingsCmds, RefusedArgumentsChangeNothing) {
  seed_and_start(seed_state({seed_scene("a")}));
  const json base = required(seed_settings());
  auto without = [&](std::initializer_list<const char*> keys) {
    json a = base;
    for (auto k : keys) a.erase(k);
    return a;
  };
  auto with = [&](const char* key, json v) {
    json a = base;
    a[key] = std::move(v);
    return a;
  };
  json arr = json::array();
  // The base holds just the first eight keys, so indexes 9 to 13 become null here and index 8 is
  // "raw".
  for (const auto& k : kKeys) arr.push_back(k == "kvq_video_codec" ? json("raw") : base.value(k, json()));
  json arr14 = arr;
  arr14[12] = false;
  arr14[13] = true;
  // Index i takes element i - 8 of the list: 8 gets "raw", 9 gets 8000, 10 gets 30 and 11 gets 4.
  for (int i = 8; i < 12; ++i) arr14[i] = std::vector<json>{"raw", 8000, 30, 4}[i - 8];
  // Seven values stop one short of output_height, the last required key.
  json arr7(arr.begin(), arr.begin() + 7);
  json arr15 = arr14;
  arr15.push_back(1);

  struct Case {
    json arg;
    std::string names;
  };
  // The second text of each case is a key the error has to name, empty where the key is not
  // checked. 65536 is one above the largest 16-bit port, and 7878.0 is refused for being a
  // floating-point number although its value is whole.
  const Case cases[] = {
      {without({"api_port"}), "api_port"},
      {without({"announce_name", "api_port"}), "announce_name"},
      {with("api_port", 65536), ""},
      {with("api_port", -1), ""},
      {with("api_port", 7878.0), ""},
      {with("kvq_fec_n", 256), ""},
      {with("ndi_enabled", nullptr), ""},
      {arr7, ""},
      {arr15, ""},
      {json(nullptr), ""},
  };
  const FileStamp before = stamp();
  const json live = live_settings();
  for (const auto& c : cases) {
    const std::string e = err("update_settings", {{"settings", c.arg}});
    EXPECT_TRUE(e.starts_with("invalid args `settings` for command `update_settings`")) << e;
    if (!c.names.empty()) {
      EXPECT_NE(e.find(c.names), std::string::npos) << e;
      // With two keys missing, the error names the first in key order and not the second.
      if (c.names == "announce_name") {
        EXPECT_EQ(e.find("api_port"), std::string::npos) << e;
      }
    }
  }
  EXPECT_EQ(stamp(), before);
  EXPECT_EQ(live_settings(), live);
  EXPECT_EQ(reconfigured_lines(), 0u);
  // The array form with all fourteen values is accepted.
  EXPECT_TRUE(ok("update_settings", {{"settings", arr14}}).is_null());
}

TEST_F(SettingsCmds, FailedSaveKeepsTheLiveChangeButRebuildsNothing) {
  seed_and_start(seed_state({seed_scene("a")}));
  ok("get_settings");  // start-up has read the file
  // A folder where the file should be: the rename over it fails.
  fs::remove(state_path());
  // The inner folder makes this directory non-empty, which is why it is taken away with remove_all
  // further down.
  fs::create_directories(state_path() / "blocker");
  json arg = required(seed_settings());
  arg["kvq_video_codec"] = "h264";
  arg["announce_name"] = "Changed";
  EXPECT_EQ(err("update_settings", {{"settings", arg}}), "writing " + state_path().string());
  const json live = live_settings();
  EXPECT_EQ(live["kvq_video_codec"], "h264");
  EXPECT_EQ(live["announce_name"], "Changed");
  // A line that must not come cannot be waited for, so a late rebuild gets 200 ms to show up in
  // the log before the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(reconfigured_lines(), 0u);

  // Once the file can be written again, the same values still reach the stream.
  fs::remove_all(state_path());
  // The failed call already made h264 live, so a comparison with the live settings would find no
  // change here. The rebuild has to depend on what the stream was last given.
  EXPECT_TRUE(ok("update_settings", {{"settings", arg}}).is_null());
  EXPECT_TRUE(log_shows("[KVQ] reconfigured: codec=1")) << read_file(log_path());
}

}  // namespace vorn::testing
