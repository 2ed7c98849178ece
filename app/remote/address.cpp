/*
 * Converts client addresses between text, socket addresses and IpAddr, leaving the system's inet
 * functions to judge and format the text.
 */
#include "remote/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace vorn::remote {

std::optional<IpAddr> parse_ip(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string z(text);
  // The array starts zeroed and IPv4 fills four bytes, so the other twelve stay zero and equal
  // addresses compare equal.
  IpAddr ip;
  if (::inet_pton(AF_INET, z.c_str(), ip.bytes.data()) == 1) {
    ip.family = IpAddr::Family::v4;
    return ip;
  }
  if (::inet_pton(AF_INET6, z.c_str(), ip.bytes.data()) == 1) {
    ip.family = IpAddr::Family::v6;
    return ip;
  }
  return std::nullopt;
}

std::string to_text(const IpAddr& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  const int af = ip.family == IpAddr::Family::v4 ? AF_INET : AF_INET6;
  if (!::inet_ntop(af, ip.bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

bool is_loopback(const IpAddr& ip) {
  if (ip.family == IpAddr::Family::v4) return ip.bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kV6Loopback;
}

std::optional<IpAddr> from_sockaddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  IpAddr ip;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    // Copied out rather than read through a cast pointer, which avoids alignment and aliasing
    // trouble.
    std::memcpy(&in, sa, sizeof in);
    ip.family = IpAddr::Family::v4;
    std::memcpy(ip.bytes.data(), &in.sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    ip.family = IpAddr::Family::v6;
    std::memcpy(ip.bytes.data(), &in6.sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

}  // namespace vorn::remote
