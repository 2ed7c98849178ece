// Tests run in a private network namespace; multicast must still work there on lo.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <cstdlib>

TEST(NetnsRunner, MulticastReachesASocketJoinedOnLoopback) {
  ASSERT_STREQ(std::getenv("VORN_IN_NETNS"), "1") << "suites must run through tests/netns-run.sh";
  int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in bind_addr{};
  bind_addr.sin_family = AF_INET;
  bind_addr.sin_port = htons(9878);
  bind_addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&bind_addr), sizeof bind_addr), 0);
  ip_mreq mreq{};
  ::inet_pton(AF_INET, "239.255.77.43", &mreq.imr_multiaddr);
  ::inet_pton(AF_INET, "127.0.0.1", &mreq.imr_interface);
  ASSERT_EQ(::setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq), 0) << std::strerror(errno);

  int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(9878);
  ::inet_pton(AF_INET, "239.255.77.43", &dst.sin_addr);
  const char msg[] = "hello";
  ASSERT_EQ(::sendto(tx, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst), (ssize_t)sizeof msg)
      << std::strerror(errno);
  pollfd p{rx, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  char buf[16] = {};
  EXPECT_EQ(::recv(rx, buf, sizeof buf, 0), (ssize_t)sizeof msg);
  EXPECT_STREQ(buf, "hello");
  ::close(rx);
  ::close(tx);
}
