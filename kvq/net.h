#pragma once
// Small socket helpers of the link library: an owning descriptor, IPv4 peers as map keys,
// and the host's interface addresses.
#include <netinet/in.h>
#include <unistd.h>

#include <compare>
#include <cstdint>
#include <string>

namespace vorn::kvq {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// An IPv4 socket address as a value: address in network byte order, port in host order.
struct Peer {
  uint32_t addr = 0;
  uint16_t port = 0;
  auto operator<=>(const Peer&) const = default;

  static Peer from(const sockaddr_in& sa) { return Peer{sa.sin_addr.s_addr, ntohs(sa.sin_port)}; }
  sockaddr_in sockaddr() const;
  std::string to_string() const;  // "a.b.c.d:port"
};

// A UDP socket (close-on-exec, optionally non-blocking) bound to 0.0.0.0 port 0.
// Returns the descriptor, or -errno.
int bind_any_udp(bool nonblocking);

// The local port of a bound socket, or -errno.
int local_port(int fd);

bool is_loopback(in_addr_t addr_be);
bool is_link_local(in_addr_t addr_be);

}  // namespace vorn::kvq
