// kvq-probe: a strict kvq receiver for tests. Prints one JSON object per line; with
// --strict, the first violation is printed as {"type":"violation",...} and ends it with 1.
//
//   kvq-probe discover [--timeout S] [--name N] [--strict]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "kvq/proto.h"
#include "kvq_testrx/cli.h"
#include "kvq_testrx/testrx.h"

using namespace kvq_testrx;
using nlohmann::json;

namespace {

struct Options {
  bool strict = false;
};
Options g_opts;

[[noreturn]] void fail(const std::string& why) {
  emit(json{{"type", "error"}, {"reason", why}});
  std::exit(2);
}

void violation(const std::string& reason, json extra = json::object()) {
  extra["type"] = "violation";
  extra["reason"] = reason;
  emit(extra);
  if (g_opts.strict) std::exit(1);
}

std::string peer_text(const sockaddr_in& sa) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(sa.sin_port));
}

int udp_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(std::string("socket: ") + strerror(errno));
  return fd;
}

// Waits up to `deadline_mono` for one datagram; false on time-out.
bool recv_until(int fd, uint64_t deadline_mono, std::vector<uint8_t>& buf, sockaddr_in& from) {
  for (;;) {
    uint64_t now = mono_ns();
    if (now >= deadline_mono) return false;
    pollfd p{fd, POLLIN, 0};
    int ms = static_cast<int>((deadline_mono - now + 999'999) / 1'000'000);
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    buf.resize(65536);
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    buf.resize(static_cast<size_t>(n));
    return true;
  }
}

int announce_listener() {
  int fd = udp_socket();
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(vorn::kvq::kAnnouncePort);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fail(std::string("bind announce port: ") + strerror(errno));
  ip_mreq m{};
  inet_pton(AF_INET, vorn::kvq::kAnnounceGroup, &m.imr_multiaddr);
  m.imr_interface.s_addr = htonl(INADDR_ANY);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
    fail(std::string("join announce group: ") + strerror(errno));
  return fd;
}

// Listens on the announce group; `on_announce` returns true to stop listening.
void listen_announces(uint64_t deadline, const std::string& name_filter,
                      const std::function<bool(const Announce&, const sockaddr_in&)>& on_announce) {
  int fd = announce_listener();
  std::vector<uint8_t> buf;
  sockaddr_in from{};
  std::map<std::string, StreamChecker> per_sender;
  while (recv_until(fd, deadline, buf, from)) {
    Parsed p = parse(buf);
    if (!p.ok()) {
      violation(p.violation, {{"from", peer_text(from)}, {"size", buf.size()}});
      continue;
    }
    auto* a = std::get_if<Announce>(&*p.packet);
    if (!a) {
      violation("non-announce packet on the announce group", {{"from", peer_text(from)}});
      continue;
    }
    std::string why = per_sender[peer_text(from)].check(*p.packet);
    if (!why.empty()) violation(why, {{"from", peer_text(from)}});
    if (!name_filter.empty() && a->name != name_filter) continue;
    if (on_announce(*a, from)) break;
  }
  close(fd);
}

int cmd_discover(const Args& args) {
  uint64_t deadline = mono_ns() + static_cast<uint64_t>(args.real("--timeout", 2.0) * 1e9);
  listen_announces(deadline, args.str("--name"), [](const Announce& a, const sockaddr_in& from) {
    json j = to_json(Packet{a});
    j["from"] = peer_text(from);
    j["rx_wall_ns"] = wall_ns();
    emit(j);
    return false;
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Args args(argc, argv, {"--strict"});
    g_opts.strict = args.has("--strict");
    const std::map<std::string, std::function<int(const Args&)>> commands = {
        {"discover", cmd_discover},
    };
    auto it = commands.find(args.command());
    if (it == commands.end()) fail("unknown command '" + args.command() + "'");
    return it->second(args);
  } catch (const std::exception& e) {
    fail(e.what());
  }
}
