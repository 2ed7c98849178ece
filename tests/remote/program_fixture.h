#pragma once
// The real program (vorn-testhost on the headless shell) with its server on the default
// port, and the ways the end-to-end tests talk to it: our HTTP client and curl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "api_fixture.h"
#include "http_client.h"
#include "support/netns_peer.h"
#include "support/run_cmd.h"
#include "support/state_seed.h"
#include "support/testhost.h"

namespace vorn::remote::test {

using namespace vorn::testing;
using namespace std::chrono_literals;

inline constexpr std::uint16_t kPort = 7878;

struct Program {
  TempDir home, cwd, tmp;
  std::optional<Host> host;
  std::map<std::string, std::string> env;  // beside TMPDIR
  std::vector<std::string> args;           // to the test host

  fs::path data() const { return data_dir_in(home.path()); }
  fs::path state_file() const { return state_file_in(home.path()); }
  fs::path acl_file() const { return data() / "vorn-cart-acl.json"; }
  std::string log() const { return read_file(data() / "vorn-ziru.log"); }

  void write(const fs::path& p, const std::string& text) const {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), 0600);
  }
  void write_library(const State& lib) const { write_state_file(home.path(), lib); }

  // Starts the program and waits until its server answers (or the time is up).
  bool start(bool wait_for_server = true) {
    auto vars = env;
    vars["TMPDIR"] = tmp.path().string();
    host.emplace(HostOptions{
        .args = args, .home = home.path().string(), .cwd = cwd.path().string(), .env = std::move(vars)});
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

inline std::optional<HttpReply> get(const std::string& target, const std::string& method = "GET",
                             const std::optional<std::string>& host = std::string("127.0.0.1:7878")) {
  HttpConnection c(kPort);
  if (!c.ok()) return std::nullopt;
  return c.request(method, target, "", host);
}

// curl's "-i" output as a reply (the last header block, after any interim answers).
inline std::optional<HttpReply> curl(std::vector<std::string> argv) {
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

inline std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(kPort) + path; }

// A second network namespace holding 10.231.7.2 and .3, joined to ours (10.231.7.1).
class PeerNamespace : public NetnsPeer {
 public:
  PeerNamespace() : NetnsPeer({.tag = "r1", .addresses = {"10.231.7.3/24"}}) {}

  // curl from `from` inside the namespace to our side.
  std::optional<HttpReply> curl_from(const std::string& from, const std::string& path,
                                     std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = inside({"curl", "-s", "-i", "--max-time", "5", "--interface", from});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://" + std::string(kOurAddress) + ":" + std::to_string(kPort) + path);
    return curl(argv);
  }
};

}  // namespace vorn::remote::test
