/*
 * Converts IPv4 peers to socket structures and text, opens UDP sockets, and lists the host's
 * addresses. Addresses stay in network byte order throughout, while ports are host order outside
 * sockaddr_in and are swapped on the way in or out. The socket functions return failure as a
 * negative errno, so a caller tests the sign before using the value.
 */
#include "kvq/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/socket.h>

#include <cerrno>

#include "kvq/lib.h"
#include "kvq/proto.h"

namespace vorn::kvq {

sockaddr_in Peer::sockaddr() const {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  sa.sin_port = htons(port);
  return sa;
}

std::string Peer::to_string() const {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{addr};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(port);
}

int bind_any_udp(bool nonblocking) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -errno;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return -e;
  }
  return fd;
}

int local_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -errno;
  return ntohs(sa.sin_port);
}

bool is_loopback(in_addr_t addr_be) { return (ntohl(addr_be) >> 24) == 127; }
bool is_link_local(in_addr_t addr_be) { return (ntohl(addr_be) >> 16) == ((169u << 8) | 254u); }

sockaddr_in KvqTuning::default_announce_target() {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, kAnnounceGroup, &sa.sin_addr);
  sa.sin_port = htons(kAnnouncePort);
  return sa;
}

std::optional<Ipv4List> KvqTuning::host_ipv4_addresses() {
  ifaddrs* list = nullptr;
  // nullopt means the query failed; an empty list means no IPv4 address was found.
  if (::getifaddrs(&list) != 0) return std::nullopt;
  Ipv4List out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface entry may carry no address, and other families must not reach the cast below.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    out.push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace vorn::kvq
