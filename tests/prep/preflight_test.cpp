// The setup checks through the real start-up and dispatcher: what the operator is told
// about missing or broken tools, a kvq codec that fell back to raw, and the NDI runtime,
// with the "NDI missing" warning given once until the runtime is seen again.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/post.hpp>

#include "media_fixtures.h"
#include "prep/preflight.h"
#include "support/state_seed.h"
#include "support/testhost.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vorn::testing::Host;
using vorn::testing::HostOptions;
using vorn::testing::TempDir;
namespace fs = std::filesystem;
namespace asio = boost::asio;

// The help line closes every finding and has no line feed after it. The tests compare whole
// messages, so a change of wording in the checks has to be repeated in the constants below.
std::string with_help(const std::string& body) { return body + "\nSetup help: " + std::string(vorn::prep::kSetupHelpLink); }

const std::string kFfmpegMissing = with_help(
    "ffmpeg not found or not runnable. Proxies, thumbnails, waveforms and playback will fail.\n"
    "Fix: install it from your package manager, e.g. 'sudo apt install ffmpeg'.");
const std::string kFfprobeMissing = with_help(
    "ffprobe not found or not runnable. Clip metadata and stream probing will fail.\n"
    "Fix: it ships with ffmpeg -- 'sudo apt install ffmpeg' installs both.");
const std::string kYtDlpMissing = with_help(
    "yt-dlp not found. Adding clips from YouTube/Vimeo links is disabled (local files still work).\n"
    "Fix: install yt-dlp on your PATH (e.g. 'pip install -U yt-dlp'); the macOS/Windows builds bundle it.");
const std::string kKvqNoEncoder = with_help(
    "KVQ video codec 'H264' has no working encoder in this build, so KVQ output fell back to uncompressed raw "
    "(much higher bandwidth). This usually means the GPU encoder (NVENC) is unavailable.\n"
    "Fix: install/enable the GPU encoder, or set the KVQ codec to raw in Settings to silence this.");
// This and kKvqNoEncoder describe the same fallback to raw. Which one is given depends on whether
// ffmpeg answers, because encoders cannot be judged without it.
const std::string kKvqNoFfmpeg = with_help(
    "KVQ video codec 'H264' could not be set up because ffmpeg is missing or not runnable, so KVQ output fell back "
    "to uncompressed raw (much higher bandwidth). Encoder support (including GPU/NVENC) cannot be checked without a "
    "working ffmpeg -- this is not necessarily a GPU problem.\n"
    "Fix: install or repair ffmpeg (see the ffmpeg error above); encoders are detected automatically once it "
    "works.");
const std::string kNdiMissing = with_help(
    "NDI runtime not detected. NDI video output is unavailable (KVQ output is unaffected).\n"
    "Fix: install the NDI Runtime (or NDI Tools) from ndi.video.");

// Comparing json objects ignores the order of their keys, so the order of the fields in a reply
// has to be checked on its raw text instead.
json entry(const char* severity, const std::string& message) {
  return json{{"source", "Setup"}, {"severity", severity}, {"message", message}};
}

// A private HOME with stored settings, and a folder holding a link to the test host so
// fake tools can sit beside it.
class Preflight : public ::testing::Test {
 protected:
  fs::path state_path() const { return vorn::testing::state_file_in(home_.path()); }
  fs::path host_dir() const { return home_.path() / "app"; }

  // Call this before start(): the host reads the state file during start-up. Calling it again
  // replaces the stored state, including the NDI flag, which goes back to false unless the third
  // argument is given.
  void seed(const std::string& codec, bool ndi_enabled, bool ndi_missing_warned = false) {
    vorn::State st;
    vorn::Settings s = vorn::testing::home_settings(home_.path());
    s.kvq_video_codec = codec;
    s.ndi_enabled = ndi_enabled;
    st.settings = s;
    st.ndi_missing_warned = ndi_missing_warned;
    vorn::testing::write_state_file(home_.path(), st);
  }

  // The test host run from its own folder, where fake tools can be placed.
  std::string linked_host() {
    fs::create_directories(host_dir());
    fs::path host = host_dir() / "vorn-testhost";
    // Repeated calls reuse the program already placed here, so a test can start several hosts from
    // one folder.
    if (!fs::exists(host)) {
      std::error_code ec;
      fs::create_hard_link(vorn::testing::tool_path("vorn-testhost"), host, ec);
      // A hard link cannot cross file systems, and the temporary folder may be on another one, so
      // a copy is the fallback.
      if (ec) fs::copy_file(vorn::testing::tool_path("vorn-testhost"), host);
    }
    return host.string();
  }

  // Tools beside the host that answer their version switch at once (the real yt-dlp
  // takes most of a second to start).
  void quick_tools() {
    linked_host();
    for (const char* tool : {"ffmpeg", "ffprobe", "yt-dlp"}) {
      // An earlier case may have left a folder under the tool's name. remove_all clears a folder
      // as well as a file, so the script can then be written.
      fs::remove_all(host_dir() / tool);
      prep_test::write_fake_tool(host_dir(), tool, "exit 0");
    }
  }

  // With beside_fakes the host runs from the folder that holds the fake tools; otherwise it uses
  // the tools it finds through its environment. A failed start is reported by EXPECT because
  // gtest's fatal assertions need a void function, so the host is returned either way.
  std::unique_ptr<Host> start(std::map<std::string, std::string> env = {}, bool beside_fakes = false) {
    HostOptions opts{.home = home_.path().string(), .env = std::move(env)};
    if (beside_fakes) opts.program = linked_host();
    auto h = std::make_unique<Host>(std::move(opts));
    EXPECT_TRUE(h->start());
    return h;
  }

  // A missing or failed reply is recorded as a failure and comes back as a null value, so the
  // caller's own comparison fails too instead of crashing.
  static json ok(Host& h, const std::string& cmd) {
    auto r = h.call(cmd);
    EXPECT_TRUE(r && r->contains("ok")) << cmd << " -> " << (r ? r->dump() : "no reply");
    return r ? r->value("ok", json()) : json();
  }
  // The reply's exact text.
  static std::string raw(Host& h, const std::string& cmd) {
    // The real command travels as an argument of the raw_reply test op, which hands its reply back
    // as a string, so the exact text can be compared.
    auto r = h.call("raw_reply", {{"cmd", cmd}, {"args", json::object()}});
    EXPECT_TRUE(r && r->contains("ok")) << cmd;
    return r ? r->value("ok", std::string()) : std::string();
  }
  // Reads the file and not the host's memory, so it shows what the next start-up will find.
  bool stored_flag() const { return json::parse(vorn::testing::read_file(state_path()))["ndi_missing_warned"]; }

  TempDir home_;
};

// Needs working ffmpeg, ffprobe and yt-dlp on the machine. The raw codec rules out a fallback
// finding, and NDI is off.
TEST_F(Preflight, EverythingInPlaceGivesNoFinding) {
  seed("raw", false);
  auto host = start();
  EXPECT_EQ(raw(*host, "preflight_check"), "[]");
}

TEST_F(Preflight, MissingToolsInOrderWithTheKvqFallbackBlamingFfmpeg) {
  seed("H264", false);  // not offered (the comparison is exact), so it fell back at start-up
  TempDir empty;
  auto host = start({{"PATH", empty.path().string()}});
  const std::string text = raw(*host, "preflight_check");
  EXPECT_EQ(json::parse(text), json::array({entry("error", kFfmpegMissing), entry("error", kFfprobeMissing),
                                            entry("warning", kYtDlpMissing), entry("warning", kKvqNoFfmpeg)}));
  // Record order, and no line feed after the help line.
  EXPECT_EQ(text.rfind(R"([{"source":"Setup","severity":"error","message":"ffmpeg not found)", 0), 0u) << text;
  for (const auto& e : json::parse(text)) EXPECT_FALSE(e["message"].get<std::string>().ends_with("\n"));
  // The findings are the reply only: nothing goes out as a notification.
  EXPECT_FALSE(host->wait_event("vorn-notify", 300ms));
}

// The stored codec is the same as in the test before and just the environment differs, so the
// change of blame from ffmpeg to the encoder comes from ffmpeg answering.
TEST_F(Preflight, KvqFallbackWithWorkingFfmpegBlamesTheEncoder) {
  seed("H264", false);
  auto host = start();
  EXPECT_EQ(ok(*host, "preflight_check"), json::array({entry("warning", kKvqNoEncoder)}));
}

// A broken tool beside the program is reported even where a working one is on PATH: the lookup
// does not move on after a bad exit, a signal or a folder of that name.
TEST_F(Preflight, ToolsBesideTheProgramThatDoNotAnswerTheirVersionSwitch) {
  struct Case {
    const char* what;
    const char* tool;
    std::string body;  // a directory when empty
    json expected;
  } cases[] = {
      {"exits 3", "ffmpeg", "exit 3", json::array({entry("error", kFfmpegMissing)})},
      {"killed by a signal", "ffprobe", "kill -9 $$", json::array({entry("error", kFfprobeMissing)})},
      {"a folder, not a program", "yt-dlp", "", json::array({entry("warning", kYtDlpMissing)})},
      {"answers 0", "ffmpeg", "exit 0", json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seed("raw", false);
    quick_tools();
    fs::remove_all(host_dir() / c.tool);
    // The first and last cases both use ffmpeg, so the log of earlier runs has to go or the last
    // case could read the first one's entries.
    fs::remove(host_dir() / (std::string(c.tool) + ".log"));
    if (c.body.empty()) fs::create_directories(host_dir() / c.tool);
    else prep_test::write_fake_tool(host_dir(), c.tool, c.body);
    auto host = start({}, true);
    EXPECT_EQ(ok(*host, "preflight_check"), c.expected);
    // The host is stopped before the log is read, so it adds no further runs while the last entry
    // is being checked.
    host.reset();
    if (!c.body.empty()) {
      // The check's own run is the last one, with its single switch.
      auto runs = prep_test::recorded_runs(host_dir(), c.tool);
      ASSERT_FALSE(runs.empty());
      EXPECT_EQ(runs.back(), std::vector<std::string>{std::string(c.tool) == "yt-dlp" ? "--version" : "-version"});
    }
  }
}

TEST_F(Preflight, NdiWarningIsGivenOnceUntilTheRuntimeIsSeenAgain) {
  seed("raw", true);
  // The steps depend on each other through the state file, which is seeded once. The first start
  // warns and stores true, the second reads true and stays silent, the third sees the runtime and
  // stores false, and so the fourth warns again.
  struct Start {
    const char* runtime;
    json expected;
    bool flag_after;
  } starts[] = {
      {"absent", json::array({entry("warning", kNdiMissing)}), true},
      {"absent", json::array(), true},
      {"present", json::array(), false},
      {"absent", json::array({entry("warning", kNdiMissing)}), true},
  };
  quick_tools();
  int n = 0;
  for (const auto& s : starts) {
    SCOPED_TRACE(++n);
    auto host = start({{"VORN_NDI_STUB_RUNTIME", s.runtime}}, true);
    EXPECT_EQ(ok(*host, "preflight_check"), s.expected);
    EXPECT_EQ(stored_flag(), s.flag_after);
  }
}

TEST_F(Preflight, NdiOffLeavesTheFlagAlone) {
  quick_tools();
  for (bool warned : {false, true}) {
    for (const char* runtime : {"absent", "present"}) {
      SCOPED_TRACE(std::string(runtime) + (warned ? " warned" : ""));
      seed("raw", false, warned);
      // Taken before the host starts, so neither start-up nor the check may change a single byte
      // of the stored state.
      const std::string before = vorn::testing::read_file(state_path());
      auto host = start({{"VORN_NDI_STUB_RUNTIME", runtime}}, true);
      EXPECT_EQ(ok(*host, "preflight_check"), json::array());
      EXPECT_EQ(vorn::testing::read_file(state_path()), before);
    }
  }
}

TEST_F(Preflight, FailedSaveKeepsTheNdiFlagInMemory) {
  seed("raw", true);
  quick_tools();
  auto host = start({{"VORN_NDI_STUB_RUNTIME", "absent"}}, true);
  ok(*host, "dump_state");  // start-up has read the state file
  // A folder where the state file should be: every save fails from here on.
  fs::remove(state_path());
  fs::create_directories(state_path() / "blocked");
  // The warning is given even though its flag cannot be stored. The second check below is silent
  // because it goes by the flag in memory, not by the file.
  EXPECT_EQ(ok(*host, "preflight_check"), json::array({entry("warning", kNdiMissing)}));
  EXPECT_EQ(ok(*host, "dump_state")["library"]["ndi_missing_warned"], true);
  EXPECT_EQ(ok(*host, "preflight_check"), json::array());
}

TEST(CheckToolVersion, HangingToolWaitsAndDiesWithItsCancelledTask) {
  vorn::testing::TempDir s;
  const std::string pid_file = s.str("pid");
  // The shell writes its own pid and then exec turns that same process into sleep, so the recorded
  // pid is the one that hangs. Without exec, sleep would be a child with another pid.
  prep_test::write_fake_tool(s.path(), "hangs", "echo $$ > '" + pid_file + "'; exec /bin/sleep 30");
  vorn::rt::start();
  auto strand = asio::make_strand(vorn::rt::io());  // the signal is touched on the task's strand only
  asio::cancellation_signal cancel;
  std::promise<void> ended;
  asio::co_spawn(strand, vorn::prep::check_tool_version((s.path() / "hangs").string(), "--version"),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, bool) { ended.set_value(); }));
  pid_t pid = 0;
  // Waits up to about five seconds for the tool to write its pid. atoi gives 0 for empty text, so
  // a file that is not filled yet means another round.
  for (int i = 0; i < 500 && pid <= 0; ++i) {
    std::this_thread::sleep_for(10ms);
    pid = static_cast<pid_t>(std::atoi(prep_test::read_file(pid_file).c_str()));
  }
  ASSERT_GT(pid, 0);
  auto done = ended.get_future();
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);  // no time limit of its own
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  // Signal 0 only asks whether the process exists, and an ended process that nobody has waited for
  // still counts. The task must therefore have killed and reaped the tool before it reported its
  // end.
  EXPECT_NE(::kill(pid, 0), 0) << "the tool still runs";
}

TEST(CheckToolVersion, OnlyANormalExitZeroCounts) {
  vorn::testing::TempDir s;
  // The cat case ends only when its standard input does, so a check that left the input open would
  // hang here.
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {{"exit 0", true}, {"exit 1", false}, {"kill -TERM $$", false}, {"cat >/dev/null; exit 0", true}};
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "tool" + std::to_string(i++);
    prep_test::write_fake_tool(s.path(), name, c.body);
    EXPECT_EQ(prep_test::run_task(vorn::prep::check_tool_version((s.path() / name).string(), "-version")), c.ok)
        << c.body;
  }
  // A tool that cannot be started at all gives a plain false, just like one that exits badly.
  EXPECT_FALSE(prep_test::run_task(vorn::prep::check_tool_version((s.path() / "absent").string(), "-version")));
}

}  // namespace
