#pragma once
// A UDP socket bound to 127.0.0.1 on a free port with a forced receive buffer, for the
// benchmarks' receivers and sinks.
#include <arpa/inet.h>
#include <sys/socket.h>

namespace vorn::bench {

inline int bound_loopback_udp(int rcvbuf_bytes, sockaddr_in* bound = nullptr) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf_bytes, sizeof rcvbuf_bytes);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (bound) {
    socklen_t len = sizeof *bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(bound), &len);
  }
  return fd;
}

}  // namespace vorn::bench
