#pragma once
// The NDI output under test: the program started in vorn-testhost with the NDI stand-in
// present and capturing, the stand-in's capture read back, media made with ffmpeg's lavfi
// sources, and a copied test host with an argv-logging ffmpeg beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/state_seed.h"
#include "support/testhost.h"

namespace nditest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using vorn::testing::Host;
using vorn::testing::HostOptions;
using vorn::testing::TempDir;
namespace fs = std::filesystem;

inline int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Media made once per test program, removed at its end.
class Media {
 public:
  static Media& get() {
    static Media m;
    return m;
  }
  // 2 s, 160x120 (4:3), 30/1, a 440 Hz tone on the left channel only.
  const std::string& clip43() { return make("clip43.mp4", "-f lavfi -i testsrc2=size=160x120:rate=30:duration=2 "
                                                          "-f lavfi -i sine=frequency=440:duration=2 "
                                                          "-filter_complex '[1:a]pan=stereo|c0=c0|c1=0*c0[a]' "
                                                          "-map 0:v -map '[a]' -c:v libx264 -preset ultrafast "
                                                          "-pix_fmt yuv420p -c:a aac -shortest"); }
  // 21 s, 64x36, 25/1 with a tone.
  const std::string& long25() { return make("long25.mp4", "-f lavfi -i testsrc2=size=64x36:rate=25:duration=21 "
                                                          "-f lavfi -i sine=frequency=330:duration=21 "
                                                          "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac "
                                                          "-shortest"); }
  // 16 s of a tone, sound only.
  const std::string& tone16() { return make("tone16.m4a", "-f lavfi -i sine=frequency=550:duration=16 -ac 2 -c:a aac"); }
  // 1 s, 64x36 with a tone.
  const std::string& short1() { return make("short1.mp4", "-f lavfi -i testsrc2=size=64x36:rate=30:duration=1 "
                                                          "-f lavfi -i sine=frequency=330:duration=1 "
                                                          "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac "
                                                          "-shortest"); }

 private:
  const std::string& make(const std::string& name, const std::string& args) {
    auto it = made_.find(name);
    if (it != made_.end()) return it->second;
    const std::string path = (dir_.path() / name).string();
    const int rc = run("ffmpeg -nostdin -v error -y " + args + " '" + path + "'");
    EXPECT_EQ(rc, 0) << "making " << name;
    return made_[name] = path;
  }
  TempDir dir_;
  std::map<std::string, std::string> made_;
};

// The stand-in's record of every call.
inline std::vector<json> read_capture(const fs::path& p) {
  std::vector<json> out;
  std::ifstream f(p);
  std::string line;
  while (std::getline(f, line)) {
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

inline std::vector<json> of_type(const std::vector<json>& all, const std::string& type) {
  std::vector<json> out;
  for (auto& j : all)
    if (j.value("type", "") == type) out.push_back(j);
  return out;
}

// The program with its NDI output on, at a size and under a name, in a fresh home.
struct NdiEnv {
  TempDir home, cwd, tmp;
  fs::path capture = tmp.path() / "ndi.jsonl";
  fs::path data() const { return vorn::testing::data_dir_in(home.path()); }
  std::string log() const { return vorn::testing::read_file(data() / "vorn-ziru.log"); }

  void store_settings(const std::string& name = "Foo", bool ndi_enabled = true, uint32_t width = 320,
                      uint32_t height = 180) const {
    json settings = {{"announce_name", name},
                     {"download_path", (data() / "downloads").string()},
                     {"proxy_media_path", (data() / "proxy").string()},
                     {"thumbnail_cache_path", (data() / "thumbnails").string()},
                     {"api_port", 7878},
                     {"proxy_encoder", "libx264"},
                     {"output_width", width},
                     {"output_height", height},
                     {"kvq_video_codec", "raw"},
                     {"ndi_enabled", ndi_enabled}};
    vorn::testing::write_state_text(
        home.path(), json{{"media", json::array()}, {"scenes", json::array()}, {"settings", settings}}.dump());
  }

  // The stand-in present and capturing; `clocked` false: video sends do not wait.
  HostOptions opts(bool clocked = true, std::map<std::string, std::string> extra = {}) const {
    extra["TMPDIR"] = tmp.path().string();
    if (!extra.count("VORN_NDI_STUB_RUNTIME")) extra["VORN_NDI_STUB_RUNTIME"] = "present";
    extra["VORN_NDI_STUB_CAPTURE"] = capture.string();
    if (!clocked) extra["VORN_NDI_STUB_CLOCK"] = "0";
    return {.home = home.path().string(), .cwd = cwd.path().string(), .env = extra};
  }

  std::vector<json> records() const { return read_capture(capture); }

  // Waits until the capture satisfies `pred`.
  template <class Pred>
  bool wait_capture(Pred pred, std::chrono::milliseconds timeout = 5s) const {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (pred(records())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred(records());
  }
};

// A copy of vorn-testhost with an ffmpeg beside it that appends its argv (one JSON array a
// line) to a file and then runs the real one, after VORN_TEST_FFMPEG_DELAY seconds when that
// is set (an ffmpeg slow to start, as on a busy machine).
struct CopiedHost {
  TempDir dir;
  fs::path program = dir.path() / "vorn-testhost";
  fs::path argv_log = dir.path() / "ffmpeg-argv.jsonl";

  CopiedHost() {
    fs::copy_file(vorn::testing::tool_path("vorn-testhost"), program);
    std::ofstream(dir.path() / "ffmpeg") << "#!/usr/bin/python3\n"
                                            "import json, os, sys\n"
                                            "with open('" << argv_log.string() << "', 'a') as f:\n"
                                            "    f.write(json.dumps(sys.argv[1:]) + '\\n')\n"
                                            "import time\n"
                                            "time.sleep(float(os.environ.get('VORN_TEST_FFMPEG_DELAY', '0')))\n"
                                            "os.execv('/usr/bin/ffmpeg', ['ffmpeg'] + sys.argv[1:])\n";
    fs::permissions(dir.path() / "ffmpeg", fs::perms::owner_all);
  }
  // The argv lists of the children that wrote pictures ("rawvideo") or sound ("f32le").
  std::vector<std::vector<std::string>> runs(const std::string& kind) const {
    std::vector<std::vector<std::string>> out;
    std::ifstream f(argv_log);
    std::string line;
    while (std::getline(f, line)) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      auto args = j.get<std::vector<std::string>>();
      for (auto& a : args)
        if (a == kind) {
          out.push_back(args);
          break;
        }
    }
    return out;
  }
};

// Pids of the living ffmpeg children of `parent`.
inline std::vector<int> ffmpeg_children(int parent) {
  std::vector<int> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat;
    std::getline(f, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    const std::string comm = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == parent && state != 'Z' && (comm == "ffmpeg" || comm == "python3")) out.push_back(std::stoi(name));
  }
  return out;
}

// A clip picture: not the idle black.
inline bool is_clip_picture(const json& v) { return v.value("type", "") == "video" && !v.value("black", true); }

inline constexpr const char* kActive = "[NDI] Source 'Foo' active at 320x180";

// A started host whose NDI source is up.
struct Running {
  NdiEnv env;
  std::optional<CopiedHost> copy;
  std::unique_ptr<Host> host;

  explicit Running(bool clocked, bool copied = false, std::map<std::string, std::string> extra = {}) {
    env.store_settings();
    HostOptions o = env.opts(clocked, std::move(extra));
    if (copied) {
      copy.emplace();
      o.program = copy->program.string();
    }
    host = std::make_unique<Host>(o);
    EXPECT_TRUE(host->start());
    EXPECT_TRUE(host->wait_text(kActive)) << "the source never came up";
  }
  ~Running() {
    if (host) host->finish();
  }
  Host& h() { return *host; }

  void send(const std::string& op, json args = json::object()) {
    args["op"] = op;
    auto r = h().call("test_ndi", args);
    ASSERT_TRUE(r && r->contains("ok")) << (r ? r->dump() : "no reply");
  }
  void play(json request) { send("play", {{"request", std::move(request)}}); }

  // Every event of that name that has come so far, in order.
  std::vector<json> events(const std::string& name) {
    std::vector<json> out;
    while (auto e = h().wait_event(name, 0ms)) out.push_back(*e);
    return out;
  }
};

inline std::vector<json> after_last_create(const std::vector<json>& all) {
  std::vector<json> out;
  for (auto& r : all) {
    if (r.value("type", "") == "create") out.clear();
    else out.push_back(r);
  }
  return out;
}

inline void expect_no_violation(const std::vector<json>& all) {
  for (auto& r : all) EXPECT_NE(r.value("type", ""), "violation") << r.dump();
}


}  // namespace nditest
