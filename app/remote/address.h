#pragma once
// Client addresses as the access list keeps them: family and bytes, nothing else (no port,
// no scope id), so two texts name the same client exactly when their bytes match.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace vorn::remote {

struct IpAddr {
  enum class Family : std::uint8_t { v4 = 4, v6 = 6 };
  Family family = Family::v4;
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address fills the first four

  auto operator<=>(const IpAddr&) const = default;
};

// The whole text as dotted-decimal IPv4, failing that as IPv6. Surrounding white space,
// brackets, a port or a zone suffix make it invalid.
std::optional<IpAddr> parse_ip(std::string_view text);
// Dotted decimal, or the compressed lower-case IPv6 form.
std::string to_text(const IpAddr& ip);
// 127.0.0.0/8, or exactly ::1 (an IPv4-mapped 127.x is not loopback).
bool is_loopback(const IpAddr& ip);
// The address of an AF_INET or AF_INET6 socket address; none for any other family.
std::optional<IpAddr> from_sockaddr(const sockaddr* sa);

}  // namespace vorn::remote
