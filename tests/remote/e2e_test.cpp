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

#include "api_fixture.h"
#include "http_client.h"
#include "run_cmd.h"
#include "support/testhost.h"

using namespace vorn;
using namespace vorn::remote::test;
using namespace vorn::testing;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t kPort = 7878;

struct Program {
  TempDir home, cwd, tmp;
  std::optional<Host> host;

  fs::path data() const { return home.path() / ".local/share/vorn-ziru"; }
  fs::path state_file() const { return data() / "vorn-ziru.json"; }
  fs::path acl_file() const { return data() / "vorn-cart-acl.json"; }
  std::string log() const { return read_file(data() / "vorn-ziru.log"); }

  void write(const fs::path& p, const std::string& text) const {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), 0600);
  }
  void write_library(const State& lib) const { write(state_file(), state_file_text(lib)); }

  // Starts the program and waits until its server answers (or the time is up).
  bool start(bool wait_for_server = true) {
    host.emplace(HostOptions{.home = home.path().string(), .cwd = cwd.path().string(),
                             .env = {{"TMPDIR", tmp.path().string()}}});
    if (!host->start()) return false;
    if (!host->call("list_pending_clients")) return false;  // start-up has finished
    if (!wait_for_server) return true;
    for (int i = 0; i < 200; ++i) {
      HttpConnection c(kPort);
      if (c.ok()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void stop() {
    if (host) host->finish();
    host.reset();
  }
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = host->call(cmd, args);
    return r ? *r : nlohmann::json();
  }
};

std::optional<HttpReply> get(const std::string& target, const std::string& method = "GET",
                             const std::optional<std::string>& host = std::string("127.0.0.1:7878")) {
  HttpConnection c(kPort);
  if (!c.ok()) return std::nullopt;
  return c.request(method, target, "", host);
}

// curl's "-i" output as a reply (the last header block, after any interim answers).
std::optional<HttpReply> curl(std::vector<std::string> argv) {
  auto r = run_cmd(argv);
  if (r.code != 0) return std::nullopt;
  HttpReply out;
  std::string text = r.out;
  for (;;) {
    auto end = text.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    std::string head = text.substr(0, end);
    text.erase(0, end + 4);
    out.status = std::stoi(head.substr(9, 3));
    if (out.status == 100) continue;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.headers.emplace(name, line.substr(colon + 2));
    }
    out.body = text;
    return out;
  }
}

std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(kPort) + path; }

int file_mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// A second network namespace holding 10.231.7.2 and .3, joined to ours (10.231.7.1) by a
// veth pair; removed with everything in it when the test ends.
class PeerNamespace {
 public:
  PeerNamespace() : name_("vornr1-" + std::to_string(::getpid())) {
    const std::string ours = "vr1a" + std::to_string(::getpid() % 100000);
    const std::string theirs = "vr1b" + std::to_string(::getpid() % 100000);
    if (run_cmd({"ip", "netns", "add", name_}).code != 0) return;
    made_ = true;
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", ours, "type", "veth", "peer", "name", theirs, "netns", name_},
        {"ip", "addr", "add", "10.231.7.1/24", "dev", ours},
        {"ip", "link", "set", ours, "up"},
        {"ip", "netns", "exec", name_, "ip", "addr", "add", "10.231.7.2/24", "dev", theirs},
        {"ip", "netns", "exec", name_, "ip", "addr", "add", "10.231.7.3/24", "dev", theirs},
        {"ip", "netns", "exec", name_, "ip", "link", "set", theirs, "up"},
        {"ip", "netns", "exec", name_, "ip", "link", "set", "lo", "up"},
    };
    for (const auto& s : steps)
      if (run_cmd(s).code != 0) return;
    ready_ = true;
  }
  ~PeerNamespace() {
    if (made_) run_cmd({"ip", "netns", "del", name_});
  }
  bool ready() const { return ready_; }

  // curl from `from` inside the namespace to our side.
  std::optional<HttpReply> curl_from(const std::string& from, const std::string& path,
                                     std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {"ip", "netns", "exec", name_, "curl", "-s", "-i", "--max-time", "5",
                                     "--interface", from};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://10.231.7.1:" + std::to_string(kPort) + path);
    return curl(argv);
  }

 private:
  std::string name_;
  bool made_ = false;
  bool ready_ = false;
};

}  // namespace

TEST(EndToEnd, SceneRoutesOnTheProgramsPort) {
  Program p;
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
  EXPECT_EQ(read_state(read_file(p.state_file()))->active_scene_id, kIntro);
  auto ev = p.host->wait_event("media-updated", 5s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, kIntro);

  auto head = curl({"curl", "-s", "-i", "-I", "--max-time", "5", url("/scene/Scene%201")});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  EXPECT_EQ(read_state(read_file(p.state_file()))->active_scene_id, kScene1);
  ev = p.host->wait_event("media-updated", 5s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, kScene1);

  fs::remove(p.state_file());
  fs::create_directories(p.state_file());
  EXPECT_EQ(get("/scene/Intro")->body, R"({"error":"save failed","ok":false})");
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
  EXPECT_EQ(p.call("list_pending_clients")["ok"], nlohmann::json::array());
  std::string me = host_name(), upper = me;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& h : {std::string("localhost:7878"), std::string("[::1]:7878"), me, upper + ".LOCAL:7878"})
    EXPECT_EQ(get("/list/scene", "GET", h)->status, 200) << h;
}

TEST(EndToEnd, EverySocketOfTheProgramIsClosedOnExec) {
  Program p;
  ASSERT_TRUE(p.start());
  HttpConnection kept(kPort);
  ASSERT_EQ(kept.request("GET", "/list/scene")->status, 200);
  const fs::path proc = "/proc/" + std::to_string(p.host->pid());
  int sockets = 0;
  for (const auto& e : fs::directory_iterator(proc / "fd")) {
    std::error_code ec;
    if (!fs::read_symlink(e.path(), ec).string().starts_with("socket:")) continue;
    ++sockets;
    std::ifstream info(proc / "fdinfo" / e.path().filename());
    std::string key, flags;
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
  for (std::string bad : {"192.168.1.10 ", "[::1]", "10.0.0.1:80", "fe80::1%eth0", "010.0.0.1"}) {
    EXPECT_EQ(p.call("approve_client", {{"ip", bad}})["err"], "invalid IP: " + bad);
    EXPECT_EQ(p.call("deny_client", {{"ip", bad}})["err"], "invalid IP: " + bad);
  }
  const std::string err = p.call("approve_client", {{"ip", 5}})["err"];
  EXPECT_TRUE(err.starts_with("invalid args `ip` for command `approve_client`: ")) << err;
  EXPECT_EQ(p.call("deny_client")["err"],
            "invalid args `ip` for command `deny_client`: command deny_client missing required key ip");
  p.stop();

  p.write(p.acl_file(), R"(["1.2.3.4","bogus"])");
  ASSERT_TRUE(p.start(false));
  EXPECT_EQ(p.call("approve_client", {{"ip", "5.6.7.8"}})["ok"], nullptr);
  EXPECT_EQ(read_file(p.acl_file()), "[\n  \"1.2.3.4\",\n  \"5.6.7.8\"\n]");
}

TEST(EndToEnd, ABusyPortEndsOnlyTheServer) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kPort);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  Program p;
  ASSERT_TRUE(p.start(false));
  std::string log;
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
  if (!ns.ready()) GTEST_SKIP() << "cannot make a second network namespace here";
  Program p;
  ASSERT_TRUE(p.start());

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
  EXPECT_EQ(ns.curl_from("10.231.7.3", "/list/scene")->status, 403);
  EXPECT_EQ(p.call("list_pending_clients")["ok"], nlohmann::json::array({"10.231.7.2"}));

  EXPECT_EQ(p.call("approve_client", {{"ip", "10.231.7.2"}})["ok"], nullptr);
  auto approved = ns.curl_from("10.231.7.2", "/list/scene");
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->status, 200);
  EXPECT_EQ(approved->body.substr(0, 11), R"({"scenes":[)");
  EXPECT_EQ(read_file(p.acl_file()), "[\n  \"10.231.7.2\"\n]");
  EXPECT_EQ(file_mode(p.acl_file()), 0600);
  EXPECT_EQ(ns.curl_from("10.231.7.3", "/list/scene")->status, 403);
  EXPECT_EQ(p.call("list_pending_clients")["ok"], nlohmann::json::array());
}
