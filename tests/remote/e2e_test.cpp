// The remote-control server inside the real program (vorn-testhost on the headless shell)
// on its default port, driven over HTTP by our client and by curl; a client on another
// address comes from a second network namespace over a veth pair.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include "program_fixture.h"

using namespace vorn;
using namespace vorn::remote::test;
using namespace vorn::testing;
using namespace std::chrono_literals;

namespace {

// Returns only the permission bits. A file that can't be examined gives -1, which equals no mode,
// so the comparison in the test fails.
int file_mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

}  // namespace

TEST(EndToEnd, SceneRoutesOnTheProgramsPort) {
  Program p;
  // The library has to be on disk before the program starts, since the expected lists below come
  // from it.
  p.write_library(fixture_library());
  ASSERT_TRUE(p.start());

  auto nope = get("/nope");
  ASSERT_TRUE(nope);
  EXPECT_EQ(nope->status, 404);
  EXPECT_TRUE(nope->body.empty());
  EXPECT_FALSE(nope->header("content-type"));
  EXPECT_EQ(get("/list/scene/")->status, 404);
  auto post = get("/list/scene", "POST");
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->header("allow"), "GET, HEAD");
  EXPECT_EQ(get("/scene/%FF")->status, 400);

  EXPECT_EQ(get("/list/scene")->body, R"({"scenes":[{"clip_count":3,"id":")" + kScene1 +
                                          R"(","name":"Scene 1"},{"clip_count":1,"id":")" + kIntro +
                                          R"(","name":"Intro"}]})");
  const std::string intro = R"({"clips":[)" + kClipB + R"(],"id":")" + kIntro + R"(","name":"Intro"})";
  EXPECT_EQ(get("/list/scene/intro")->body, intro);
  EXPECT_EQ(get("/list/scene/INTRO")->body, intro);
  EXPECT_EQ(get("/list/scene/" + kIntro)->body, intro);
  EXPECT_EQ(get("/list/scene/nope")->body, R"({"error":"scene not found","ok":false})");

  auto ok = get("/scene/Intro");
  EXPECT_EQ(ok->body, R"({"ok":true})");
  // The file can be read at once because the reply is sent only after the save.
  EXPECT_EQ(read_state(read_file(p.state_file()))->active_scene_id, kIntro);
  // The event reaches the test by another way than the reply, so it may come later and needs a
  // wait.
  auto ev = p.host->wait_event("media-updated", 5s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, kIntro);

  // curl sends HEAD for -I. The reply has no body, but the scene change still takes place, so a
  // HEAD request isn't free of effects here.
  auto head = curl({"curl", "-s", "-i", "-I", "--max-time", "5", url("/scene/Scene%201")});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  EXPECT_EQ(read_state(read_file(p.state_file()))->active_scene_id, kScene1);
  ev = p.host->wait_event("media-updated", 5s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, kScene1);

  fs::remove(p.state_file());
  // A folder under the state file's name makes the next save fail while the program keeps running.
  fs::create_directories(p.state_file());
  EXPECT_EQ(get("/scene/Intro")->body, R"({"error":"save failed","ok":false})");
  // That no event comes can only be shown by waiting for a while. The limit is short because this
  // wait runs its full length whenever the test passes.
  EXPECT_FALSE(p.host->wait_event("media-updated", 300ms));
  EXPECT_EQ(get("/list/scene")->status, 200);
}

TEST(EndToEnd, LoopbackRequestsMustNameThisMachine) {
  Program p;
  ASSERT_TRUE(p.start());
  auto refused = get("/list/scene", "GET", std::string("rebind.example"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "Forbidden host\n");
  // A request refused for its Host leaves no trace in the pending list.
  EXPECT_EQ(p.call("list_pending_clients")["ok"], nlohmann::json::array());
  std::string me = host_name(), upper = me;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& h : {std::string("localhost:7878"), std::string("[::1]:7878"), me, upper + ".LOCAL:7878"})
    EXPECT_EQ(get("/list/scene", "GET", h)->status, 200) << h;
}

TEST(EndToEnd, EverySocketOfTheProgramIsClosedOnExec) {
  Program p;
  ASSERT_TRUE(p.start());
  // Stays open during the loop below, so that an accepted connection is among the descriptors. The
  // finished request proves that the server has accepted it.
  HttpConnection kept(kPort);
  ASSERT_EQ(kept.request("GET", "/list/scene")->status, 200);
  const fs::path proc = "/proc/" + std::to_string(p.host->pid());
  int sockets = 0;
  for (const auto& e : fs::directory_iterator(proc / "fd")) {
    // A descriptor can close between the listing and this read. The error code then leaves an
    // empty path, which the prefix test skips, where the throwing form would end the test.
    std::error_code ec;
    if (!fs::read_symlink(e.path(), ec).string().starts_with("socket:")) continue;
    ++sockets;
    std::ifstream info(proc / "fdinfo" / e.path().filename());
    std::string key, flags;
    // The file holds pairs of a key and a value. The loop stops on the key "flags:", so the next
    // word read is its value, which the kernel writes in octal; hence base 8 below.
    while (info >> key && key != "flags:") {
    }
    info >> flags;
    EXPECT_TRUE(std::stoul(flags, nullptr, 8) & O_CLOEXEC) << "fd " << e.path().filename() << " flags " << flags;
  }
  EXPECT_GE(sockets, 2);  // the listener and the connection above
}

TEST(EndToEnd, ApprovalsPersistSortedAndBadAddressesAreRefused) {
  Program p;
  ASSERT_TRUE(p.start(false));
  EXPECT_EQ(p.call("approve_client", {{"ip", "9.1.1.1"}})["ok"], nullptr);
  EXPECT_EQ(p.call("approve_client", {{"ip", "10.0.0.20"}})["ok"], nullptr);
  EXPECT_EQ(read_file(p.acl_file()), "[\n  \"10.0.0.20\",\n  \"9.1.1.1\"\n]");
  EXPECT_EQ(file_mode(p.acl_file()), 0600);
  // Each value is close to a valid address: a trailing blank, brackets, a port, a zone and a
  // leading zero. Nothing is trimmed or repaired, and the message repeats the input as it came,
  // blank included.
  for (std::string bad : {"192.168.1.10 ", "[::1]", "10.0.0.1:80", "fe80::1%eth0", "010.0.0.1"}) {
    EXPECT_EQ(p.call("approve_client", {{"ip", bad}})["err"], "invalid IP: " + bad);
    EXPECT_EQ(p.call("deny_client", {{"ip", bad}})["err"], "invalid IP: " + bad);
  }
  // A number fails while the arguments are being read, before any address is parsed, so the
  // message is about the argument and not about an invalid IP.
  const std::string err = p.call("approve_client", {{"ip", 5}})["err"];
  EXPECT_TRUE(err.starts_with("invalid args `ip` for command `approve_client`: ")) << err;
  EXPECT_EQ(p.call("deny_client")["err"],
            "invalid args `ip` for command `deny_client`: command deny_client missing required key ip");
  p.stop();

  // Written while the program is stopped, so that the next start loads it. The entry that isn't an
  // address is skipped without losing the good one, and the next approval writes the file anew
  // without it.
  p.write(p.acl_file(), R"(["1.2.3.4","bogus"])");
  ASSERT_TRUE(p.start(false));
  EXPECT_EQ(p.call("approve_client", {{"ip", "5.6.7.8"}})["ok"], nullptr);
  EXPECT_EQ(read_file(p.acl_file()), "[\n  \"1.2.3.4\",\n  \"5.6.7.8\"\n]");
}

TEST(EndToEnd, ABusyPortEndsOnlyTheServer) {
  // The port must be taken before the program starts, otherwise the program would get it first.
  // The zeroed address below means all interfaces.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kPort);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  Program p;
  ASSERT_TRUE(p.start(false));
  std::string log;
  // The server starts on its own, so the message may come after start() has returned. The loop
  // looks up to 200 times, 10 ms apart, which is about two seconds, and then leaves the verdict to
  // the check below.
  for (int i = 0; i < 200 && log.find("bind API listener") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    log = p.log();
  }
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(panic: panicked at [^\n]+:\d+:\d+:\nbind API listener: Address already in use)")))
      << log;
  EXPECT_EQ(p.call("list_pending_clients")["ok"], nlohmann::json::array());  // the rest goes on
  ::close(holder);
}

TEST(EndToEnd, AClientOnAnotherAddressWaitsForTheOperator) {
  PeerNamespace ns;
  // Making a namespace needs rights that many machines don't give a test, so their lack skips the
  // test and doesn't fail it.
  if (!ns.ready()) GTEST_SKIP() << "cannot make a second network namespace here";
  Program p;
  ASSERT_TRUE(p.start());

  // Every other request claims to come from loopback through X-Forwarded-For. All ten are refused
  // alike, and together with the POST below they leave a single pending entry.
  for (int i = 0; i < 10; ++i) {
    auto r = ns.curl_from("10.231.7.2", "/nope", i % 2 ? std::vector<std::string>{"-H", "X-Forwarded-For: 127.0.0.1"}
                                                       : std::vector<std::string>{});
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->body, "Not authorized - approve this client in the VORN Ziru window\n");
  }
  EXPECT_EQ(ns.curl_from("10.231.7.2", "/stop", {"-X", "POST"})->status, 403);
  EXPECT_EQ(p.call("list_pending_clients")["ok"], nlohmann::json::array({"10.231.7.2"}));

  EXPECT_EQ(ns.curl_from("10.231.7.3", "/list/scene")->status, 403);
  EXPECT_EQ(p.call("list_pending_clients")["ok"], nlohmann::json::array({"10.231.7.2", "10.231.7.3"}));
  EXPECT_EQ(p.call("deny_client", {{"ip", "10.231.7.3"}})["ok"], nullptr);
  // Denying takes the address off the pending list and also keeps it off: this later request is
  // refused but doesn't queue it again.
  EXPECT_EQ(ns.curl_from("10.231.7.3", "/list/scene")->status, 403);
  EXPECT_EQ(p.call("list_pending_clients")["ok"], nlohmann::json::array({"10.231.7.2"}));

  EXPECT_EQ(p.call("approve_client", {{"ip", "10.231.7.2"}})["ok"], nullptr);
  auto approved = ns.curl_from("10.231.7.2", "/list/scene");
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->status, 200);
  EXPECT_EQ(approved->body.substr(0, 11), R"({"scenes":[)");
  // Only approved addresses are stored. The denied one is absent from the file, though the program
  // still remembers it while it runs.
  EXPECT_EQ(read_file(p.acl_file()), "[\n  \"10.231.7.2\"\n]");
  // Even an approved controller's browser cannot be made to act for another site or
  // under a rebound name.
  const struct {
    std::vector<std::string> args;
    const char* text;
  } refused[] = {
      {{"-H", "Origin: http://evil.example"}, "Cross-site request refused\n"},
      {{"-H", "Referer: http://evil.example/page.html"}, "Cross-site request refused\n"},
      {{"-H", "Host: rebind.example:7878"}, "Forbidden host\n"},
  };
  for (const auto& r : refused) {
    // The read-only list is refused along with the scene change, so these checks don't depend on
    // what a route does.
    for (const char* target : {"/scene/Intro", "/list/scene"}) {
      auto got = ns.curl_from("10.231.7.2", target, r.args);
      ASSERT_TRUE(got) << target;
      EXPECT_EQ(got->status, 403) << target << " " << r.args[1];
      EXPECT_EQ(got->body, r.text) << target << " " << r.args[1];
    }
  }
  // An Origin is no obstacle in itself: this one names the address and port the client is calling,
  // so it is the server's own.
  EXPECT_EQ(ns.curl_from("10.231.7.2", "/list/scene", {"-H", "Origin: http://10.231.7.1:7878"})->status, 200);
  EXPECT_EQ(file_mode(p.acl_file()), 0600);
  EXPECT_EQ(ns.curl_from("10.231.7.3", "/list/scene")->status, 403);
  // Approval removed the first address from the list, and the denied one has called again without
  // returning to it.
  EXPECT_EQ(p.call("list_pending_clients")["ok"], nlohmann::json::array());
}
