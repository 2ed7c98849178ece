// pick_directory through the real start-up and dispatcher: the desktop portal on a private
// session bus (a fake portal service), zenity beside the program when the portal cannot
// be asked, and what the settings form gets back.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "library/portal_chooser.h"
#include "support/testhost.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vorn::testing::Host;
using vorn::testing::HostOptions;
using vorn::testing::read_file;
using vorn::testing::TempDir;
namespace fs = std::filesystem;
namespace portal = vorn::library::portal;

// A helper process of the test (the bus, the fake portal), ended with the test.
class Helper {
 public:
  // The child gets the test's environment with extra_env appended, not merged, so a name already
  // set would appear twice. The fixture unsets DBUS_SESSION_BUS_ADDRESS first, which leaves the
  // one given to the fake portal alone. Pointers are taken only after the strings are complete,
  // because a growing vector would move them.
  Helper(std::vector<std::string> argv, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (auto& kv : extra_env) env.push_back(kv);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    // A failed spawn leaves no usable pid, so it is set to the value that running and stop treat
    // as no child.
    if (::posix_spawnp(&pid_, a[0], nullptr, nullptr, a.data(), e.data()) != 0) pid_ = -1;
  }
  ~Helper() { stop(); }
  // A copy would signal and reap the same pid a second time. This also rules out moving, so
  // helpers are held by unique_ptr.
  Helper(const Helper&) = delete;
  // Returns only once the child has ended and been reaped, so callers can rely on it being gone.
  // The guard matters because kill with -1 would signal every process the user may signal. Calling
  // it again does nothing.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // True means that the spawn worked and stop has not run; a child that ended by itself still
  // counts as running.
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Gives up after 500 waits of 10 ms, about five seconds.
bool wait_for_file(const fs::path& p) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Walks PATH entry by entry. For "/a:/b" the first piece is 0 to 2, then start becomes 3, no colon
// is found and the rest is the last piece. An empty entry leaves the bare name, which is looked up
// in the current folder.
std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0;;) {
    size_t end = dirs.find(':', start);
    fs::path cand = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(cand.c_str(), X_OK) == 0) return cand.string();
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

// A HOME, a runtime folder without a bus socket, and the test host in a folder of its own
// where a fake zenity can sit beside it.
class FolderChooser : public ::testing::Test {
 protected:
  void SetUp() override {
    // No session bus to find: not in the environment, not in the runtime folder, and no
    // display to start one for.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    fs::create_directories(app_dir());
    std::error_code ec;
    // A hard link cannot cross file systems; the error code keeps that from throwing, and a copy
    // is made instead.
    fs::create_hard_link(vorn::testing::tool_path("vorn-testhost"), app_dir() / "vorn-testhost", ec);
    if (ec) fs::copy_file(vorn::testing::tool_path("vorn-testhost"), app_dir() / "vorn-testhost");
  }

  fs::path app_dir() const { return home_.path() / "app"; }
  fs::path zenity_log() const { return app_dir() / "zenity.log"; }
  fs::path log_path() const { return home_.path() / ".local/share/vorn-ziru/vorn-ziru.log"; }

  void start_host(std::map<std::string, std::string> env = {}) {
    // emplace leaves a value the caller already gave in place.
    env.emplace("XDG_RUNTIME_DIR", runtime_.path().string());
    host_ = std::make_unique<Host>(HostOptions{
        .program = (app_dir() / "vorn-testhost").string(), .home = home_.path().string(), .env = std::move(env)});
    ASSERT_TRUE(host_->start());
  }

  // A zenity that records its arguments (one per line after "--run") and runs `body`.
  // Written beside and renamed into place, so it is never run half-written.
  void fake_zenity(const std::string& body) {
    fs::path tmp = app_dir() / ".zenity.tmp";
    // The stream is a temporary, so the script is closed at the end of this statement. Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(tmp) << "#!/bin/sh\n{ echo --run; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> '"
                       << zenity_log().string() << "'\n"
                       << body << "\n";
    fs::permissions(tmp, fs::perms(0755));
    // The rename replaces an earlier fake in one step, so a test can change zenity's behaviour
    // while the host keeps running.
    fs::rename(tmp, app_dir() / "zenity");
  }

  // One entry per run, holding its arguments. No log file gives an empty list, which is how the
  // tests see that zenity was not started.
  std::vector<std::vector<std::string>> zenity_runs() const {
    std::vector<std::vector<std::string>> runs;
    std::ifstream in(zenity_log());
    for (std::string line; std::getline(in, line);) {
      if (line == "--run") runs.emplace_back();
      else if (!runs.empty()) runs.back().push_back(line);
    }
    return runs;
  }

  // The exact reply text of pick_directory.
  std::string pick(const json& args = json::object()) {
    // Starting without a log makes zenity_runs count the runs of this call alone.
    fs::remove(zenity_log());
    auto r = host_->call("raw_reply", {{"cmd", "pick_directory"}, {"args", args}});
    EXPECT_TRUE(r && r->contains("ok")) << (r ? r->dump() : "no reply");
    // No reply gives an empty string, which differs from the text "null" of a cancelled choice.
    return r ? r->value("ok", std::string()) : std::string();
  }

  // What the log gained since the last call.
  std::string new_log() {
    std::string all = read_file(log_path());
    // substr throws when the start lies beyond the end, so the offset is capped in case the log is
    // shorter than last time.
    std::string fresh = all.substr(std::min(log_seen_, all.size()));
    log_seen_ = all.size();
    return fresh;
  }

  // Members are destroyed in reverse order, so the host goes before the folders it uses.
  TempDir home_, runtime_;
  std::unique_ptr<Host> host_;
  size_t log_seen_ = 0;
};

const std::vector<std::string> kZenityArgs = {"--file-selection", "--directory"};

TEST_F(FolderChooser, WithoutABusZenityAnswers) {
  start_host();
  // Exit 0 with output is a choice, exit 1 a cancel that is not logged as zenity's failure, and
  // exit 5 a failure logged with its stderr text. A current that is null, empty or holds a NUL
  // adds no argument; "/media/show" with or without its slash gives the same --filename ending in
  // one slash. The byte \377 is not UTF-8 and comes back as U+FFFD. Of two closing line feeds one
  // is stripped.
  struct Case {
    const char* what;
    std::string zenity;
    json args;
    std::string reply;
    std::vector<std::string> argv;
    const char* log_has;      // null: no chooser failure logged at all
    bool zenity_failure_logged;
  } cases[] = {
      {"chosen", "echo /srv/x", json::object(), R"("/srv/x")", kZenityArgs, "[WARN] Failed to pick folder: ", false},
      {"cancelled", "exit 1", json::object(), "null", kZenityArgs, nullptr, false},
      {"zenity fails", "echo 'no display' >&2; exit 5", json::object(), "null", kZenityArgs,
       "[WARN] Failed to pick folder with zenity: exit status: 5: no display", true},
      {"current null", "exit 1", {{"current", nullptr}}, "null", kZenityArgs, nullptr, false},
      {"current empty", "exit 1", {{"current", ""}}, "null", kZenityArgs, nullptr, false},
      {"current with a NUL", "exit 1", {{"current", std::string("/media\0x", 8)}}, "null", kZenityArgs, nullptr, false},
      {"current", "exit 1", {{"current", "/media/show"}}, "null",
       {"--file-selection", "--directory", "--filename=/media/show/"}, nullptr, false},
      {"current with its slash", "exit 1", {{"current", "/media/show/"}}, "null",
       {"--file-selection", "--directory", "--filename=/media/show/"}, nullptr, false},
      {"not UTF-8", R"(printf '/srv/\377')", json::object(), "\"/srv/\xEF\xBF\xBD\"", kZenityArgs, nullptr, false},
      {"nothing chosen", "exit 0", json::object(), "null", kZenityArgs, nullptr, false},
      {"one line feed stripped", R"(printf '/srv/y\n\n')", json::object(), R"("/srv/y\n")", kZenityArgs, nullptr,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_zenity(c.zenity);
    EXPECT_EQ(pick(c.args), c.reply);
    // Compares the whole list, so a second run or an extra argument fails too.
    EXPECT_EQ(zenity_runs(), std::vector<std::vector<std::string>>{c.argv});
    const std::string log = new_log();
    // The portal could not be asked each time; zenity's failure only when it failed.
    EXPECT_NE(log.find("[WARN] Failed to pick folder: no session bus"), std::string::npos) << log;
    if (c.log_has) {
      EXPECT_NE(log.find(c.log_has), std::string::npos) << log;
    }
    // Checks both directions: the line must be there when zenity failed and absent when it did
    // not.
    EXPECT_EQ(log.find("Failed to pick folder with zenity") != std::string::npos, c.zenity_failure_logged) << log;
  }
}

// Nothing sits beside the program and PATH holds one empty folder, so zenity cannot be found at
// all. The form still gets null, and the reason goes to the log.
TEST_F(FolderChooser, NoZenityEither) {
  TempDir empty;
  start_host({{"PATH", empty.path().string()}});
  EXPECT_EQ(pick({{"current", "/media"}}), "null");
  EXPECT_NE(new_log().find("[WARN] Failed to pick folder with zenity: "), std::string::npos);
}

TEST_F(FolderChooser, WrongArgumentTypeIsTheReadersComplaint) {
  start_host();
  fake_zenity("echo /srv/x");
  auto r = host_->call("pick_directory", {{"current", 3}});
  ASSERT_TRUE(r);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(r->value("err", "").rfind("invalid args `current` for command `pick_directory`: ", 0), 0u) << r->dump();
}

// A private session bus that serves no activation, with the fake portal on it.
class PortalChooser : public FolderChooser {
 protected:
  void SetUp() override {
    // Must come first: it clears the bus address from the environment that the helpers inherit and
    // makes the folder the host runs from.
    FolderChooser::SetUp();
    auto daemon = find_program("dbus-daemon");
    if (!daemon) GTEST_SKIP() << "dbus-daemon is not installed; the portal path is not tested";
    const fs::path socket = runtime_.path() / "test-bus";
    const fs::path conf = runtime_.path() / "bus.conf";
    // No service folders are listed, so a call to a name nobody owns fails instead of starting a
    // desktop portal.
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << socket.string()
                        << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    // --nofork keeps the daemon in the process whose pid the helper holds; after a fork, stop
    // would miss it.
    bus_ = std::make_unique<Helper>(std::vector<std::string>{*daemon, "--config-file=" + conf.string(), "--nofork"});
    ASSERT_TRUE(bus_->running());
    // running only says that the spawn worked; the socket file is the sign that the daemon got as
    // far as opening its address.
    ASSERT_TRUE(wait_for_file(socket)) << "the bus did not start";
    address_ = "unix:path=" + socket.string();
    start_host({{"DBUS_SESSION_BUS_ADDRESS", address_}});
  }

  void run_portal(std::string response, std::vector<std::string> uris = {}) {
    // The old portal must be gone before the files are removed, or it could still write them. A
    // leftover ready file would end the wait below at once, and leftover records would be counted
    // as new calls.
    portal_.reset();
    fs::remove(ready());
    fs::remove(record());
    std::vector<std::string> argv{vorn::testing::tool_path("fake-portal"), "--record", record().string(), "--ready",
                                  ready().string(), "--response", response};
    for (auto& u : uris) {
      argv.push_back("--uri");
      argv.push_back(u);
    }
    portal_ = std::make_unique<Helper>(argv, std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + address_});
    ASSERT_TRUE(wait_for_file(ready())) << "the fake portal did not start";
  }

  fs::path record() const { return runtime_.path() / "portal-calls.jsonl"; }
  fs::path ready() const { return runtime_.path() / "portal-ready"; }
  std::vector<json> portal_calls() const {
    std::vector<json> calls;
    std::ifstream in(record());
    for (std::string line; std::getline(in, line);) calls.push_back(json::parse(line));
    return calls;
  }

  // portal_ is declared last, so it is ended first, while the bus is still up.
  std::unique_ptr<Helper> bus_, portal_;
  std::string address_;
};

TEST_F(PortalChooser, PortalAnswersAndZenityStaysOut) {
  fake_zenity("echo /srv/from-zenity");
  // Only a portal failure brings zenity in. Response 0 with a local folder is the answer, and the
  // first of two URIs wins; response 1 is a cancel and gives null without asking again. Response
  // 2, a URI that is not local, or no URI at all is logged and zenity's folder is returned. In
  // "%ff%2" the first escape becomes a byte that is not UTF-8, replaced by U+FFFD, while the
  // incomplete "%2" stays as text.
  struct Case {
    const char* what;
    std::string response;
    std::vector<std::string> uris;
    std::string reply;
    bool zenity_runs;
    const char* portal_failure;  // the logged reason, or null
  } cases[] = {
      {"chosen", "0", {"file:///srv/%C3%A9", "file:///other"}, "\"/srv/\xC3\xA9\"", false, nullptr},
      {"chosen, not UTF-8", "0", {"file:///srv/%ff%2"}, "\"/srv/\xEF\xBF\xBD%2\"", false, nullptr},
      {"cancelled", "1", {}, "null", false, nullptr},
      {"ended otherwise", "2", {}, R"("/srv/from-zenity")", true, "the portal ended the request (response 2)"},
      {"not a local folder", "0", {"sftp://host/srv"}, R"("/srv/from-zenity")", true,
       "the chosen folder is not a local folder: sftp://host/srv"},
      {"no folder in the answer", "0", {}, R"("/srv/from-zenity")", true, "the portal answered without a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_portal(c.response, c.uris);
    EXPECT_EQ(pick({{"current", "/media/show"}}), c.reply);
    EXPECT_EQ(zenity_runs().size(), c.zenity_runs ? 1u : 0u);
    const std::string log = new_log();
    if (c.portal_failure) {
      EXPECT_NE(log.find(std::string("[WARN] Failed to pick folder: ") + c.portal_failure), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("Failed to pick folder"), std::string::npos) << log;
    }
    auto calls = portal_calls();
    // Stops the test here on a mismatch, since the next line reads the first call.
    ASSERT_EQ(calls.size(), 1u);
    // In D-Bus notation this is two strings and a dictionary from string to variant: the parent
    // window, the title and the options.
    EXPECT_EQ(calls[0]["signature"], "ssa{sv}");
  }
}

TEST_F(PortalChooser, TheRequestAsksForOneFolderOnly) {
  fake_zenity("exit 1");
  // The starting folder goes as bytes with its NUL, whatever they are.
  struct Case {
    json args;
    std::optional<std::vector<int>> current_folder;
  } cases[] = {
      {json::object(), std::nullopt},
      {{{"current", ""}}, std::nullopt},
      {{{"current", "/m/\xC3\xA9"}}, std::vector<int>{'/', 'm', '/', 0xC3, 0xA9, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    run_portal("1");
    EXPECT_EQ(pick(c.args), "null");
    auto calls = portal_calls();
    ASSERT_EQ(calls.size(), 1u);
    const json& call = calls[0];
    EXPECT_EQ(call["parent_window"], "");
    EXPECT_EQ(call["title"], "");
    // The token is copied from the call because its value is not fixed here. Comparing the whole
    // object then shows that no further option was sent.
    json expected = {{"handle_token", call["options"]["handle_token"]}, {"directory", true}};
    if (c.current_folder) expected["current_folder"] = *c.current_folder;
    EXPECT_EQ(call["options"], expected);
    // The copied token matches itself whatever it is, so its type needs a check of its own.
    EXPECT_TRUE(call["options"]["handle_token"].is_string());
  }
}

TEST_F(PortalChooser, ThePortalDyingWithTheDialogOpenEndsTheWait) {
  fake_zenity("echo /srv/after");
  run_portal("none");
  // pick would block until the reply, so its steps are done by hand: clear the log, then send,
  // which gives back the id to wait for.
  fs::remove(zenity_log());
  int id = host_->send("raw_reply", {{"cmd", "pick_directory"}, {"args", json::object()}});
  // The record shows that the request reached the portal; ending the portal earlier would test a
  // failed call instead of a lost dialog.
  ASSERT_TRUE(wait_for_file(record()));
  // The chooser is open and nobody answers: the call waits with no time limit of its own.
  EXPECT_FALSE(host_->wait_for([&](const json& j) { return j.value("id", -1) == id; }, 300ms));
  // Ends the portal and waits until the process is gone. The pending call must then fail over to
  // zenity, whose folder arrives under the same id.
  portal_.reset();
  auto r = host_->wait_for([&](const json& j) { return j.value("id", -1) == id; }, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value("ok", std::string()), R"("/srv/after")");
  EXPECT_NE(new_log().find("[WARN] Failed to pick folder: the portal left the bus before it answered"),
            std::string::npos);
}

// The bus is up but run_portal was not called, so the failure comes from the OpenFile call itself
// and not from a missing session bus. The text after "OpenFile: " is left open.
TEST_F(PortalChooser, NoPortalOnTheBusFallsBackToZenity) {
  fake_zenity("echo /srv/z");
  EXPECT_EQ(pick(), R"("/srv/z")");
  EXPECT_EQ(zenity_runs().size(), 1u);
  const std::string log = new_log();
  EXPECT_NE(log.find("[WARN] Failed to pick folder: OpenFile: "), std::string::npos) << log;
}

TEST(PortalUri, LocalPathOfUri) {
  // The scheme is matched without regard to case, and the host must be empty or localhost. Escapes
  // become raw bytes: "%2F" a slash and "%00" a NUL, hence the explicit length 9. Another host,
  // another scheme, "file:srv" without slashes and the empty string give no path.
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///srv/x", "/srv/x"},
      {"FILE:///srv/x", "/srv/x"},
      {"file://localhost/srv/a%20b", "/srv/a b"},
      {"file:///srv/%2Fx%00y", std::string("/srv//x\0y", 9)},
      {"file:///a%zz%4", "/a%zz%4"},  // broken escapes stay as they are
      {"file:///%e9", "/\xE9"},
      {"file://host/srv", std::nullopt},
      {"file:srv", std::nullopt},
      {"http://x/y", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(portal::local_path_of_uri(c.uri), c.path) << c.uri;
}

// The leading colon is dropped and the dot becomes an underscore, so ":1.42" turns into "1_42",
// with the token as the last part.
TEST(PortalUri, RequestPathFromTheConnectionName) {
  EXPECT_EQ(portal::request_path(":1.42", "vorn_ziru_7_1"),
            "/org/freedesktop/portal/desktop/request/1_42/vorn_ziru_7_1");
}

}  // namespace
