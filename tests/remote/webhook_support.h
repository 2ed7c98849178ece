#pragma once
// What the webhook and titler tests share: the capture server (tests/tools/capture_server.py,
// a real HTTP(S) server on 127.0.0.1), announcements on loopback multicast, a second network
// namespace joined to ours by a veth pair, a self-signed certificate, and waits on logs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/records.h"
#include "process_support.h"
#include "support/media_item.h"
#include "support/netns_peer.h"
#include "support/run_cmd.h"
#include "support/state_seed.h"
#include "support/testhost.h"

namespace vorn::remote::test {

using namespace std::chrono_literals;
using vorn::testing::Host;
using vorn::testing::HostOptions;
using vorn::testing::run_cmd;
using vorn::testing::TempDir;

inline std::string source_path(const std::string& rel) { return std::string(VORN_SOURCE_DIR) + "/" + rel; }

// Two clips; the video one is in two scenes, of which "Main" comes first.
inline const std::string kVideo = "1e000000-0000-4000-8000-00000000000v";
inline const std::string kAudio = "1e000000-0000-4000-8000-00000000000a";
inline const std::string kMain = "5e000000-0000-4000-8000-000000000002";
inline const std::string kAllPlaceholders =
    R"({"name":"{{CLIP_NAME}}","id":"{{CLIP_UUID}}","scene":"{{SCENE_HUMAN_NAME}}","sceneId":"{{SCENE_UUID}}",)"
    R"("ip":"{{VORN_IP}}","event":"{{EVENT_TYPE}}","type":"{{CLIP_TYPE}}"})";

inline Endpoint endpoint(std::string name, std::string url, EndpointFilter f = EndpointFilter::both,
                         std::string body = "{}") {
  return Endpoint{.id = "id-" + name, .name = std::move(name), .url = std::move(url), .body = std::move(body), .filter = f};
}

inline State two_clip_library(std::vector<Endpoint> endpoints) {
  State st;
  st.media = {vorn::testing::media_item(kVideo).name("A \"b\"/c\n").kind(MediaKind::local_video),
              vorn::testing::media_item(kAudio).name("Bed").kind(MediaKind::local_audio)};
  st.scenes.push_back(Scene{.id = "5e000000-0000-4000-8000-000000000001", .name = "Opening", .media_ids = {kAudio}});
  st.scenes.push_back(Scene{.id = kMain, .name = "Main", .media_ids = {"gone", kVideo}});
  st.scenes.push_back(Scene{.id = "5e000000-0000-4000-8000-000000000003", .name = "Later", .media_ids = {kVideo}});
  st.active_scene_id = kMain;
  st.endpoints = std::move(endpoints);
  return st;
}

// One capture server process; each request it got is a JSON line
// {"method","path","headers","body"}.
class CaptureServer {
 public:
  explicit CaptureServer(std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {"python3", source_path("tests/tools/capture_server.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    proc_.emplace(HostOptions{.program = "/usr/bin/env", .args = argv});
    if (!proc_->start()) return;
    if (auto ready = proc_->wait_for([](const nlohmann::json& j) { return j.contains("port"); }, 10s)) {
      port_ = (*ready)["port"].get<int>();
    }
  }
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  // The next request (in arrival order), or nothing within the time.
  std::optional<nlohmann::json> next(std::chrono::milliseconds within = 5s) {
    return proc_->wait_for([](const nlohmann::json& j) { return j.contains("method"); }, within);
  }
  // Every request that arrives within the time.
  std::vector<nlohmann::json> collect(std::chrono::milliseconds during) {
    std::vector<nlohmann::json> got;
    const auto end = std::chrono::steady_clock::now() + during;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto r = next(left);
      if (!r) break;
      got.push_back(std::move(*r));
    }
    return got;
  }

 private:
  std::optional<Host> proc_;
  int port_ = 0;
};

// The path of a request without its query.
inline std::string path_of(const nlohmann::json& request) {
  const auto p = request["path"].get<std::string>();
  return p.substr(0, p.find('?'));
}

inline std::set<std::string> paths(const std::vector<nlohmann::json>& requests) {
  std::set<std::string> out;
  for (const auto& r : requests) out.insert(path_of(r));
  return out;
}

inline const nlohmann::json* find_path(const std::vector<nlohmann::json>& requests, const std::string& path) {
  for (const auto& r : requests)
    if (path_of(r) == path) return &r;
  return nullptr;
}

// A TCP port on 127.0.0.1 that nothing listens on.
inline int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool send_udp(const std::string& to, int port, const std::string& payload, const std::string& from = "",
                     bool multicast_on_loopback = false) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (!from.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return false;
    }
  }
  if (multicast_on_loopback) {
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
  const bool sent = ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) ==
                    static_cast<ssize_t>(payload.size());
  ::close(fd);
  return sent;
}

// A titler announcement to the group, out of the loopback interface.
inline bool announce(const std::string& payload) {
  return send_udp("239.255.77.42", 9877, payload, "", true);
}
inline std::string announcement(int port) {
  return R"({"service":"stream-titler-receiver","port":)" + std::to_string(port) + "}";
}

// A second network namespace joined to ours (10.231.7.1): it is 10.231.7.2 and also holds
// 10.99.0.5, which we reach only through a route via 10.231.7.2.
class RoutedPeerNamespace : public vorn::testing::NetnsPeer {
 public:
  RoutedPeerNamespace() : NetnsPeer({.tag = "r3", .addresses = {"10.99.0.5/32"}, .routes = {"10.99.0.0/24"}}) {}

  // A datagram sent from inside the namespace, from `from`.
  bool send_udp_from(const std::string& from, const std::string& to, int port, const std::string& payload) const {
    bool sent = false;
    return run_inside([&] { sent = send_udp(to, port, payload, from); }) && sent;
  }
};

// A self-signed certificate for 127.0.0.1 (its own CA) in `dir`: cert.pem, key.pem.
inline bool make_certificate(const TempDir& dir) {
  return run_cmd({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                  "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", (dir / "key.pem").string(), "-out",
                  (dir / "cert.pem").string()})
             .code == 0;
}

// The real program on the headless shell (vorn-testhost) under a fresh HOME.
struct TestProgram {
  TempDir home, cwd, tmp;
  std::optional<Host> host;

  std::filesystem::path data() const { return vorn::testing::data_dir_in(home.path()); }
  std::string log() const { return vorn::testing::read_file(data() / "vorn-ziru.log"); }

  void write_library(const State& lib) const { vorn::testing::write_state_file(home.path(), lib); }
  // Starts it and waits until start-up has finished.
  bool start(std::vector<std::string> args = {}) {
    host.emplace(HostOptions{.args = std::move(args), .home = home.path().string(), .cwd = cwd.path().string(),
                             .env = {{"TMPDIR", tmp.path().string()}}});
    return host->start() && call("list_pending_clients").is_array();
  }
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = host->call(cmd, args);
    return r && r->contains("ok") ? (*r)["ok"] : nlohmann::json();
  }
  // The log's lines that contain `text`.
  std::vector<std::string> log_lines(const std::string& text) const {
    std::vector<std::string> out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) out.push_back(line.substr(line.find(' ') + 1));  // without the time
    return out;
  }
  bool log_has(const std::string& text, std::chrono::milliseconds within) const {
    return eventually([&] { return !log_lines(text).empty(); }, within);
  }
};

}  // namespace vorn::remote::test
