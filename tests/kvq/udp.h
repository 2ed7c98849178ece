/*
 * Gives tests blocking IPv4 UDP sockets for playing the other side of a sender. A UdpSocket binds
 * when constructed, sends to loopback ports and returns what arrives as a Datagram, whose source
 * port tells which of the sender's sockets it came from. The announce listener is the same class
 * bound to a shared port and joined to a multicast group. Failures in set-up throw; a receive that
 * yields nothing returns an empty optional.
 */
#pragma once
// Loopback UDP helpers for tests that talk to a sender in this process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "kvq/proto.h"

namespace kvqtest {

struct Datagram {
  std::vector<uint8_t> bytes;
  sockaddr_in from{};
  uint16_t from_port() const { return ntohs(from.sin_port); }
};

// Whether a UDP port of this namespace is free to bind, i.e. no socket holds it.
inline bool port_is_free(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The address stays zero, which is INADDR_ANY, so a socket bound to just one local address also
  // makes the port count as taken.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

class UdpSocket {
 public:
  // Bound to `ip` (127.0.0.1 unless given) on `port` (0 = ephemeral).
  explicit UdpSocket(uint16_t port = 0, bool reuse = false, const char* ip = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (reuse) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!reuse) inet_pton(AF_INET, ip, &sa.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind");
  }
  // A copy would close the same descriptor twice. This also rules out moving, hence the unique_ptr
  // from announce_listener().
  UdpSocket(const UdpSocket&) = delete;
  ~UdpSocket() { close(fd_); }

  // Listens on the announce group and port.
  static std::unique_ptr<UdpSocket> announce_listener() {
    auto s = std::make_unique<UdpSocket>(vorn::kvq::kAnnouncePort, true);
    ip_mreq m{};
    inet_pton(AF_INET, vorn::kvq::kAnnounceGroup, &m.imr_multiaddr);
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(s->fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) throw std::runtime_error("join group");
    return s;
  }

  int fd() const { return fd_; }
  uint16_t port() const {
    sockaddr_in sa{};
    socklen_t l = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &l);
    return ntohs(sa.sin_port);
  }

  void send_to(uint16_t port, const std::vector<uint8_t>& d) const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }

  std::optional<Datagram> recv(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Datagram d;
    // More than the largest UDP payload over IPv4, so no datagram is cut. An empty datagram comes
    // back as a Datagram without bytes, unlike a time-out.
    d.bytes.resize(65536);
    socklen_t l = sizeof d.from;
    ssize_t n = recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&d.from), &l);
    if (n < 0) return std::nullopt;
    d.bytes.resize(static_cast<size_t>(n));
    return d;
  }

 private:
  int fd_ = -1;
};

}  // namespace kvqtest
