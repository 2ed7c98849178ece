// The real server on a free loopback port: keep-alive, HEAD, malformed and oversized
// requests, the header time-out, the connection cap and closed-on-exec sockets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <thread>

#include "http_client.h"
#include "server_fixture.h"

using namespace vorn;
using namespace vorn::remote;
using namespace vorn::remote::test;
using vorn::testing::HttpConnection;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Server = LiveServer;

// Reads the flags from /proc, and gives false when the descriptor has no entry or the entry has no
// "flags:" line.
bool has_cloexec(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string key;
  while (info >> key) {
    if (key == "flags:") {
      std::string flags;
      info >> flags;
      // The kernel prints the flags in octal, hence base 8: on x86-64 "02000002" is O_RDWR with
      // O_CLOEXEC set.
      return (std::stoul(flags, nullptr, 8) & O_CLOEXEC) != 0;
    }
  }
  return false;
}

// Server and client run in this one process, so the list holds both ends of a connection as well
// as the listener. The descriptor that the directory walk itself opens is listed too, but it links
// to a directory and is dropped by the prefix test.
std::vector<int> socket_fds() {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with("socket:")) out.push_back(std::stoi(e.path().filename().string()));
  }
  return out;
}

}  // namespace

// Everything up to "Connection: close" runs over the one connection, so each step also shows that
// the step before it left the stream at a request boundary.
TEST(Server, KeepAliveHeadAndCloseSemantics) {
  Server s;
  HttpConnection c(s.port);
  ASSERT_TRUE(c.ok());
  auto get = c.request("GET", "/list/scene");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->header("content-type"), "application/json");
  EXPECT_EQ(get->body.substr(0, 12), R"({"scenes":[{)");

  // HEAD must announce the length GET would send, yet send no body: stray body bytes would sit in
  // front of the next reply on this connection.
  auto head = c.request("HEAD", "/list/scene");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), std::to_string(get->body.size()));

  // The explicit zero length tells a keep-alive client where the reply ends, without waiting for a
  // close.
  auto nope = c.request("GET", "/nope");
  ASSERT_TRUE(nope);
  EXPECT_EQ(nope->status, 404);
  EXPECT_EQ(nope->header("content-length"), "0");
  EXPECT_FALSE(nope->header("content-type"));

  // The body is read and dropped; the connection goes on.
  ASSERT_TRUE(c.send_raw("POST /list/scene HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello"));
  auto post = c.read_reply();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->header("allow"), "GET, HEAD");
  // Had "hello" been left unread, it would be taken for the start of this request.
  EXPECT_EQ(c.request("GET", "/list/scene/intro")->status, 200);

  // Two requests in one write are answered in order.
  ASSERT_TRUE(c.send_raw("GET /nope HTTP/1.1\r\nHost: localhost\r\n\r\nGET /list/scene HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(c.read_reply()->status, 404);
  EXPECT_EQ(c.read_reply()->status, 200);

  ASSERT_TRUE(c.send_raw("GET /list/scene HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(c.read_reply()->status, 200);
  EXPECT_TRUE(c.closed_by_peer(2s));

  // HTTP/1.0 needs no Host header, and without a keep-alive request the connection ends after the
  // reply.
  HttpConnection old(s.port);
  ASSERT_TRUE(old.send_raw("GET /list/scene HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(old.read_reply()->status, 200);
  EXPECT_TRUE(old.closed_by_peer(2s));
}

// After these errors the server can't rely on where the next request would begin, so every case
// expects a close as well as the status.
TEST(Server, MalformedAndOversizedRequestsAreAnsweredAndClosed) {
  Server s;
  struct Case {
    std::string name, bytes;
    int status;
  };
  const std::vector<Case> cases = {
      {"garbage", "HELLO THERE\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9\r\n\r\n", 400},
      {"9 KiB header", "GET /list/scene HTTP/1.1\r\nHost: localhost\r\nX-Fill: " + std::string(9 * 1024, 'a') + "\r\n\r\n", 431},
      {"1 MiB body", "POST /list/scene HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1048576\r\n\r\n" +
                         std::string(1024 * 1024, 'b'), 413},
      {"chunked 100 KiB body", "POST /list/scene HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n19000\r\n" +
                                   std::string(0x19000, 'c') + "\r\n0\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    HttpConnection conn(s.port);
    ASSERT_TRUE(conn.ok());
    // The large bodies can outgrow the socket buffers, so sending runs beside the reading. Its
    // result is ignored because the server may answer and close before it has taken everything.
    std::thread sender([&] { (void)conn.send_raw(c.bytes); });
    auto r = conn.read_reply();
    // Joined before the assertion below, which returns from the test on failure: destroying a
    // thread that is still joinable ends the whole process.
    sender.join();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_TRUE(conn.closed_by_peer(3s)) << c.name;
  }
}

TEST(Server, ExpectContinueGetsTheInterimAnswer) {
  Server s;
  HttpConnection conn(s.port);
  ASSERT_TRUE(conn.send_raw("POST /nope HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  char buf[64] = {};
  pollfd p{conn.fd(), POLLIN, 0};
  // The body is held back until the interim answer arrives, and the poll bounds that wait at two
  // seconds instead of letting recv block for good.
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  ssize_t n = ::recv(conn.fd(), buf, sizeof buf - 1, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  // Exactly the three bytes announced, after which the final status follows on the same
  // connection.
  ASSERT_TRUE(conn.send_raw("abc"));
  EXPECT_EQ(conn.read_reply()->status, 404);
}

// Covers three ways of being idle: nothing sent, half a header sent, and a finished request with
// no successor.
TEST(Server, IdleConnectionsCloseAtTheHeaderTimeout) {
  Server s(ServerLimits{.header_timeout = 300ms});
  HttpConnection silent(s.port), partial(s.port), served(s.port);
  ASSERT_TRUE(partial.send_raw("GET /list/scene HTTP/1.1\r\nHost: local"));
  EXPECT_EQ(served.request("GET", "/list/scene")->status, 200);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closed_by_peer(3s));
  EXPECT_TRUE(partial.closed_by_peer(3s));
  EXPECT_TRUE(served.closed_by_peer(3s));  // the time counts again from the last reply
  // The three waits run one after another but the deadlines run side by side, so the total stays
  // near 300 ms and well under this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(Server, ConnectionsBeyondTheCapAreClosedAtOnceAndServiceResumes) {
  Server s;
  std::vector<HttpConnection> conns;
  conns.reserve(600);
  for (int i = 0; i < 600; ++i) {
    // In bursts the server can take: a full accept queue drops connection attempts, which
    // the kernel only retries a second later.
    if (i % 50 == 49) std::this_thread::sleep_for(10ms);
    conns.emplace_back(s.port);
    ASSERT_TRUE(conns.back().ok()) << i;
  }
  int closed = 0;
  // The first 512 should be open, so they are only glanced at; waiting two seconds on each would
  // take about 17 minutes. The 88 after them get time for their close to arrive.
  for (int i = 0; i < 600; ++i) closed += conns[i].closed_by_peer(i < 512 ? 0ms : 2000ms) ? 1 : 0;
  EXPECT_EQ(closed, 600 - 512);
  // The count alone does not say which connections were dropped; this pins the first one past the
  // cap.
  EXPECT_TRUE(conns[512].closed_by_peer(1ms));
  EXPECT_EQ(conns[0].request("GET", "/list/scene")->status, 200);  // the first ones are served
  conns.clear();
  std::optional<vorn::testing::HttpReply> r;
  // The server frees the places only once it notices the closes, so early tries may still be
  // turned away. Up to 100 are made, with a pause after each that got no reply.
  for (int i = 0; i < 100 && !(r && r->status == 200); ++i) {
    r = vorn::testing::http_get(s.port, "/list/scene");
    if (!r) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// A socket without the close-on-exec flag would be inherited by any program this process starts,
// and could keep the port or a connection open after the server let go of it.
TEST(Server, EverySocketIsClosedOnExecAndABusyPortIsAnError) {
  Server s;
  HttpConnection c(s.port);
  EXPECT_EQ(c.request("GET", "/list/scene")->status, 200);  // the server's side is accepted by now
  auto fds = socket_fds();
  EXPECT_GE(fds.size(), 3u);  // listener, accepted connection, client
  for (int fd : fds) EXPECT_TRUE(has_cloexec(fd)) << fd;

  // The listener of `s` still holds this port, so the second bind fails with Linux's EADDRINUSE,
  // number 98.
  auto busy = open_listener("127.0.0.1", s.port);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().plain(), "Address already in use (os error 98)");
  EXPECT_FALSE(open_listener("nowhere", 0));
}
