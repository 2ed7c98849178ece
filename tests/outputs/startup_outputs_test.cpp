// The outputs as the program starts them: both streams announced, the console's status
// and receiver list, notices, the fatal sender, the clean-up at exit and a stored size
// that has to be made sane. Runs the real start-up in vorn-testhost.
#include <fmt/format.h>

#include "kvq/shm.h"
#include "output_fixture.h"
#include "support/state_seed.h"
#include "support/testhost.h"
#include "tests/kvq/ring_view.h"

using namespace outtest;
using vorn::testing::Host;
using vorn::testing::HostOptions;
using vorn::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// What one test needs to run a host of its own: separate home, working and temporary directories,
// and a stream name from unique_name so that hosts do not answer for each other. Each test
// declares it before its Host, so it is destroyed after the Host and the directories outlast the
// object that uses them.
struct Env {
  TempDir home, cwd, tmp;
  std::string name = unique_name("host");
  fs::path data() const { return vorn::testing::data_dir_in(home.path()); }
  // Reads the file anew on each call, so the text is only as complete as the log at that moment;
  // the tests call it once the host has ended.
  std::string log() const { return vorn::testing::read_file(data() / "vorn-ziru.log"); }
  // Stored settings: raw video at a small size, under a name nobody else uses.
  void store_settings(uint32_t width = 96, uint32_t height = 90) const {
    // The three storage paths lie under this test's own home, so a run leaves the user's real
    // folders alone. The size is written as given, even an unusable one such as 1921x0, because
    // the start-up has to cope with it.
    nlohmann::json settings = {{"announce_name", name},
                               {"download_path", (data() / "downloads").string()},
                               {"proxy_media_path", (data() / "proxy").string()},
                               {"thumbnail_cache_path", (data() / "thumbnails").string()},
                               {"api_port", 7878},
                               {"proxy_encoder", "libx264"},
                               {"output_width", width},
                               {"output_height", height},
                               {"kvq_video_codec", "raw"}};
    vorn::testing::write_state_text(home.path(), nlohmann::json{{"media", nlohmann::json::array()},
                                                                {"scenes", nlohmann::json::array()},
                                                                {"settings", settings}}
                                                     .dump());
  }
  // `extra` is taken by value because TMPDIR is added to it; a TMPDIR passed in by the caller is
  // overwritten.
  HostOptions opts(std::map<std::string, std::string> extra = {}) const {
    extra["TMPDIR"] = tmp.path().string();
    return {.home = home.path().string(), .cwd = cwd.path().string(), .env = extra};
  }
};

// The exact text a command answers.
std::string raw_reply(Host& h, const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
  // Comparing text rather than parsed JSON also pins the order of the keys and how nulls are
  // written, which a JSON comparison would let pass. A failed call is recorded as a test failure
  // and gives an empty string, so the caller carries on.
  auto r = h.call("raw_reply", {{"cmd", cmd}, {"args", args}});
  EXPECT_TRUE(r && r->contains("ok")) << (r ? r->dump() : "no reply");
  return r && r->contains("ok") ? (*r)["ok"].get<std::string>() : "";
}

// A failed call gives a null value, whose size() is 0, so a polling loop takes it for "not there
// yet" and asks again.
nlohmann::json receivers(Host& h) {
  auto r = h.call("get_receivers");
  return r && r->contains("ok") ? (*r)["ok"] : nlohmann::json();
}

}  // namespace

TEST(StartupOutputs, BothStreamsAnnounceAndTheStatusShowsNobody) {
  Env e;
  e.store_settings();
  Host h(e.opts());
  ASSERT_TRUE(h.start());
  // Listens once start-up is done (the streams exist), so a slow start-up cannot take the
  // listening time: the streams announce every control cycle from then on.
  ASSERT_TRUE(h.call("get_receivers"));
  auto disc = probe({"discover", "--timeout", "1.5"});
  disc->wait_exit(6s);
  std::map<std::string, int> audio_only;
  // A stream announces repeatedly within the 1.5 s; the map keeps one entry for each name, with
  // the value of its last announcement.
  for (auto& a : disc->json_lines("announce")) audio_only[a["name"]] = a["audio_only"].get<int>();
  // The names are checked with count() first: operator[] would insert a 0 for a missing stream,
  // and the video check below would then pass without any announcement.
  ASSERT_TRUE(audio_only.count(e.name)) << "video stream not announced";
  ASSERT_TRUE(audio_only.count(e.name + " Audio")) << "audio stream not announced";
  EXPECT_EQ(audio_only[e.name], 0);
  EXPECT_EQ(audio_only[e.name + " Audio"], 1);

  const std::string idle =
      R"({"shm_available":true,"kvq_video_receivers":0,"kvq_audio_receivers":0,"kvq_shm_receivers":0,)"
      R"("ndi_available":true,"shm_latency_ms":null,"udp_latency_ms":null})";
  EXPECT_EQ(raw_reply(h, "get_output_status"), idle);
  EXPECT_EQ(raw_reply(h, "get_output_status", {{"unexpected", 1}}), idle);  // arguments are ignored
  EXPECT_EQ(raw_reply(h, "get_receivers", {{"x", "y"}}), "[]");
  EXPECT_EQ(h.finish(), 0);
}

TEST(StartupOutputs, ReceiversAreListedVideoUdpThenShmThenAudio) {
  Env e;
  e.store_settings();
  Host h(e.opts());
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.call("get_receivers"));
  auto video = probe({"join", "--name", e.name, "--echo-age-us", "700", "--keepalive-ms", "200", "--duration", "4"});
  auto shm = probe({"shm", "--name", e.name, "--register", "--duration", "4"});
  auto audio = probe({"join", "--name", e.name + " Audio", "--duration", "4"});
  nlohmann::json list;
  const auto deadline = Clock::now() + 4s;
  while (Clock::now() < deadline) {
    list = receivers(h);
    // The latency can appear later than the receiver itself, so three entries alone are not
    // enough. The size is tested first, which keeps list[0] from being read on an empty or null
    // list.
    if (list.size() == 3 && !list[0]["latency_ms"].is_null()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(list.size(), 3u) << list.dump();
  // The port the probe printed when joining ties a list entry to that very probe. Without such a
  // line the -1 gives an address that matches no entry.
  auto port = [](kvqtest::Child& c) {
    auto j = c.wait_json("joining", 1s);
    return j ? (*j)["local_port"].get<int>() : -1;
  };
  // The probe's echo is 0.7 ms old when sent; a busy machine adds its own delay on top,
  // so the reported figure is at least 1 ms and stays small.
  const auto latency = list[0]["latency_ms"];
  ASSERT_TRUE(latency.is_number_integer()) << list.dump();
  EXPECT_GE(latency.get<int>(), 1);
  EXPECT_LE(latency.get<int>(), 50);
  // The measured latency is put into the expected object, so comparing whole objects checks the
  // other fields exactly and also catches a field too many.
  EXPECT_EQ(list[0], (nlohmann::json{{"stream", "video"},
                                     {"transport", "UDP"},
                                     {"addr", fmt::format("127.0.0.1:{}", port(*video))},
                                     {"latency_ms", latency}}));
  EXPECT_EQ(list[1]["stream"], "video");
  EXPECT_EQ(list[1]["transport"], "SHM");
  EXPECT_TRUE(list[1]["addr"].is_null());
  EXPECT_EQ(list[2], (nlohmann::json{{"stream", "audio"},
                                     {"transport", "UDP"},
                                     {"addr", fmt::format("127.0.0.1:{}", port(*audio))},
                                     {"latency_ms", nullptr}}));
  auto status = h.call("get_output_status");
  ASSERT_TRUE(status);
  // The shared memory receiver is listed under "video" above but has its own count here, so the
  // video count stays at 1.
  EXPECT_EQ((*status)["ok"]["kvq_video_receivers"], 1);
  EXPECT_EQ((*status)["ok"]["kvq_audio_receivers"], 1);
  EXPECT_EQ((*status)["ok"]["kvq_shm_receivers"], 1);
  EXPECT_GE((*status)["ok"]["udp_latency_ms"].get<int>(), 1);
  EXPECT_LE((*status)["ok"]["udp_latency_ms"].get<int>(), 50);
  EXPECT_EQ(h.finish(), 0);
}

TEST(StartupOutputs, AReceiverNoticeReachesTheConsole) {
  Env e;
  e.store_settings();
  Host h(e.opts());
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.call("get_receivers"));
  // The quotes in the text show that it survives being written as JSON on the way to the console.
  auto p = probe({"join", "--name", e.name, "--notice", "OBS says \"hi\"", "--duration", "0.5"});
  ASSERT_TRUE(p->wait_json("stream_info", 3s));
  auto ev = h.wait_event("vorn-notify", 2s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, (nlohmann::json{{"source", "OBS"}, {"severity", "info"}, {"message", "OBS says \"hi\""}}));
  EXPECT_EQ(h.finish(), 0);
}

TEST(StartupOutputs, ASenderThatCannotBeMadeStopsTheProgram) {
  Env e;
  e.store_settings();
  Host h(e.opts({{"VORN_TESTHOST_KVQ_SENDER_FAILS", "1"}}));
  // Starting still succeeds here; the failure shows afterwards as exit code 101, and the log is
  // read only after that exit.
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.wait_exit(10s), 101);
  const std::string log = e.log();
  EXPECT_NE(log.find("panic: panicked at "), std::string::npos) << log;
  EXPECT_NE(log.find("failed to create KVQ sender: KvqError(\"bind ctrl socket: Too many open files\")"),
            std::string::npos)
      << log;
}

TEST(StartupOutputs, ExitLeavesNoRingBehind) {
  for (bool by_request : {true, false}) {
    SCOPED_TRACE(by_request ? "exit request" : "stdin closed");
    // Env and Host are made anew in each round, so the second way of ending starts with fresh
    // names and cannot profit from the first one's clean-up.
    Env e;
    e.store_settings();
    Host h(e.opts());
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(h.call("get_receivers"));
    const std::string video = vorn::kvq::shm_region_name(e.name);
    const std::string audio = vorn::kvq::shm_region_name(e.name + " Audio");
    // The regions must be seen to exist first; otherwise the checks after the exit would also pass
    // for a wrong name or a ring that was never made.
    EXPECT_TRUE(kvqtest::shm_exists(video));
    EXPECT_TRUE(kvqtest::shm_exists(audio));
    EXPECT_TRUE(kvqtest::sem_exists(video));
    if (by_request) {
      h.send("request_exit", {{"code", 0}});
      EXPECT_EQ(h.wait_exit(10s), 0);
    } else {
      EXPECT_EQ(h.finish(), 0);
    }
    for (const auto& r : {video, audio}) {
      EXPECT_FALSE(kvqtest::shm_exists(r)) << r;
      EXPECT_FALSE(kvqtest::sem_exists(r)) << r;
    }
  }
}

TEST(StartupOutputs, AStoredSizeIsMadeSaneWithOneWarning) {
  Env e;
  // One value of each kind: the odd width 1921 comes down to 1920, and the height 0 is raised to
  // 16.
  e.store_settings(1921, 0);
  Host h(e.opts());
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.call("get_receivers"));
  // The audio stream reports the adjusted size too, so both are asked.
  for (const auto& name : {e.name, e.name + " Audio"}) {
    auto p = probe({"join", "--name", name, "--duration", "0.3"});
    auto info = p->wait_json("stream_info", 3s);
    ASSERT_TRUE(info) << name;
    EXPECT_EQ((*info)["width"], 1920);
    EXPECT_EQ((*info)["height"], 16);
    p->wait_exit(2s);
  }
  EXPECT_EQ(h.finish(), 0);
  const std::string log = e.log();
  const std::string warning = "[startup] output size 1921x0 adjusted to 1920x16";
  const auto first = log.find(warning);
  ASSERT_NE(first, std::string::npos) << log;
  // Searching on from one character past the first match finds any second one; two streams use the
  // size, yet the warning may stand in the log only once.
  EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << "warned twice";
}
