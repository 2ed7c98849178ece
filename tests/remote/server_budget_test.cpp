// Nobody but the local host and approved clients can hold the server's connection places:
// hosts on a second loopback subnet of the test namespace (not loopback to the guard) flood
// it, trickle headers and stop reading, and the console and an approved client are still
// answered.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <thread>

#include "files_fixture.h"
#include "http_client.h"
#include "process_support.h"
#include "support/run_cmd.h"
#include "server_fixture.h"

using namespace vorn;
using namespace vorn::remote;
using namespace vorn::remote::test;
using vorn::testing::HttpConnection;
using vorn::testing::HttpReply;
using vorn::testing::run_cmd;

namespace {

// 10.55.0.0/24 on lo: every address of it is this host's, none is loopback.
constexpr const char* kServerAddress = "10.55.0.1";
constexpr const char* kApproved = "10.55.0.3";
constexpr const char* kStranger = "10.55.0.2";

bool second_subnet() {
  static const bool ready = run_cmd({"ip", "addr", "replace", "10.55.0.1/24", "dev", "lo"}).code == 0;
  return ready;
}

bool enough_descriptors(rlim_t want) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < want) {
    lim.rlim_cur = std::min(want, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur >= want;
}

// Opens `n` connections from `from`, in bursts the accept queue can take.
void open_many(std::vector<HttpConnection>& into, std::uint16_t port, const char* from, int n) {
  for (int i = 0; i < n; ++i) {
    if (i % 50 == 49) std::this_thread::sleep_for(10ms);
    into.emplace_back(port, kServerAddress, 0, from);
  }
}

// Whether the server has ended the connection, after whatever it said first (a 503).
bool ended_by_server(HttpConnection& c) {
  char buf[4096];
  for (;;) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (::recv(c.fd(), buf, sizeof buf, 0) <= 0) return true;
  }
}

int still_open(std::vector<HttpConnection>& conns) {
  int open = 0;
  for (auto& c : conns) open += c.ok() && !ended_by_server(c) ? 1 : 0;
  return open;
}

// Whether a request is answered with the status, within a bound generous for a loaded
// machine (the server answers these at once).
void expect_answered(std::uint16_t port, const char* to, const char* from, const std::string& target, int status) {
  const auto t0 = std::chrono::steady_clock::now();
  HttpConnection c(port, to, 0, from);
  ASSERT_TRUE(c.ok()) << from;
  auto r = c.request("GET", target, "", std::string(to));
  ASSERT_TRUE(r) << from << " " << target;
  EXPECT_EQ(r->status, status) << from << " " << target;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << from << " " << target;
}

}  // namespace

TEST(ServerBudget, AStrangerCannotTakeThePlacesOfTheConsoleOrAnApprovedClient) {
  if (!second_subnet()) GTEST_SKIP() << "cannot add an address to lo here";
  if (!enough_descriptors(4096)) GTEST_SKIP() << "the descriptor limit is below 4,096";
  LiveServer s(ServerLimits{}, fixture_library(), "0.0.0.0");
  ASSERT_TRUE(approve_client(*s.a.api.access, kApproved).ok());
  const int before = own_socket_count();

  // One stranger holds 600; then 40 more strangers try 16 each (more than the places left
  // for clients waiting for approval).
  std::vector<HttpConnection> flood;
  flood.reserve(600 + 40 * 16);
  open_many(flood, s.port, kStranger, 600);
  ASSERT_TRUE(eventually([&] { return still_open(flood) <= static_cast<int>(kMaxConnectionsPerAddress); }, 5s));
  EXPECT_EQ(still_open(flood), static_cast<int>(kMaxConnectionsPerAddress));
  for (int h = 0; h < 40; ++h) {
    const std::string from = "10.55.0." + std::to_string(10 + h);
    open_many(flood, s.port, from.c_str(), 16);
  }
  const int cap = static_cast<int>(kMaxConnections - kReservedConnections);
  ASSERT_TRUE(eventually([&] { return still_open(flood) <= cap; }, 5s));
  EXPECT_GE(still_open(flood), cap - 16) << "the strangers' share should be taken";

  // While the strangers hold their share: the console (loopback) and the approved client.
  for (const char* target : {"/preview/frame", "/list/scene"}) {
    expect_answered(s.port, "127.0.0.1", nullptr, target, 200);
    expect_answered(s.port, kServerAddress, kApproved, target, 200);
  }
  // Once they let go, every place is free again and a stranger is answered (refused).
  flood.clear();
  EXPECT_TRUE(eventually([&] { return own_socket_count() == before; }, 10s)) << before << " -> " << own_socket_count();
  expect_answered(s.port, kServerAddress, "10.55.0.10", "/list/scene", 403);
}

TEST(ServerBudget, ARefusedClientIsAnsweredAndClosedWhateverItAsksFor) {
  if (!second_subnet()) GTEST_SKIP() << "cannot add an address to lo here";
  LiveServer s(ServerLimits{}, fixture_library(), "0.0.0.0");
  ASSERT_TRUE(approve_client(*s.a.api.access, kApproved).ok());
  struct Case {
    const char* from;
    std::string target, host, extra, text;
  };
  const std::vector<Case> cases = {
      {kStranger, "/list/scene", kServerAddress, "", std::string(kNotAuthorizedText)},
      {kStranger, "/nope", kServerAddress, "", std::string(kNotAuthorizedText)},
      {"127.0.0.1", "/list/scene", "attacker.example", "", std::string(kForbiddenHostText)},
      {"127.0.0.1", "/stop", "localhost", "Sec-Fetch-Site: cross-site\r\n", std::string(kCrossSiteText)},
      {kApproved, "/stop", kServerAddress, "Origin: http://evil.example\r\n", std::string(kCrossSiteText)},
      {kStranger, "/ws", kServerAddress, "Referer: http://evil.example/\r\n", std::string(kCrossSiteText)},
      {kApproved, "/list/scene", "rebind.example", "", std::string(kForbiddenHostText)},
  };
  for (const auto& c : cases) {
    const char* to = std::string(c.from) == "127.0.0.1" ? "127.0.0.1" : kServerAddress;
    HttpConnection conn(s.port, to, 0, c.from);
    // Two requests in one write: the second is never answered.
    std::string one = "GET " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\n" + c.extra + "\r\n";
    ASSERT_TRUE(conn.send_raw(one + one));
    auto r = conn.read_reply();
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, 403) << c.target;
    EXPECT_EQ(r->body, c.text) << c.target;
    EXPECT_EQ(r->header("connection"), "close") << c.target;
    EXPECT_FALSE(conn.read_reply(false, 3s)) << c.target;
    EXPECT_TRUE(conn.closed_by_peer(0ms)) << c.target;
  }
  EXPECT_EQ(s.a.library().active_scene_id, kScene1);
  // Only the stranger's own plain request queued it.
  EXPECT_EQ(pending_client_texts(*s.a.api.access), std::vector<std::string>{kStranger});
}

TEST(ServerBudget, TheSeventeenthConnectionOfAnAddressIsToldWhyBeforeTheClose) {
  if (!second_subnet()) GTEST_SKIP() << "cannot add an address to lo here";
  LiveServer s(ServerLimits{}, fixture_library(), "0.0.0.0");
  for (const char* from : {kApproved, kStranger}) {
    if (from == kApproved) {
      ASSERT_TRUE(approve_client(*s.a.api.access, kApproved).ok());
    }
    std::vector<HttpConnection> held;  // idle: each holds its place until the header deadline
    held.reserve(kMaxConnectionsPerAddress);
    for (std::size_t i = 0; i < kMaxConnectionsPerAddress; ++i) held.emplace_back(s.port, kServerAddress, 0, from);
    HttpConnection extra(s.port, kServerAddress, 0, from);
    ASSERT_TRUE(extra.send_raw("GET /list/scene HTTP/1.1\r\nHost: " + std::string(kServerAddress) + "\r\n\r\n"));
    auto busy = extra.read_reply();
    ASSERT_TRUE(busy) << from;
    EXPECT_EQ(busy->status, 503) << from;
    EXPECT_EQ(busy->body, kTooManyConnectionsText) << from;
    EXPECT_EQ(busy->header("connection"), "close") << from;
    EXPECT_TRUE(extra.closed_by_peer(3s)) << from;
    // The held ones are untouched, and a place let go is a place again.
    if (from == kApproved) {
      EXPECT_EQ(held[3].request("GET", "/list/scene", "", kServerAddress)->status, 200);
    }
    held.pop_back();
    EXPECT_TRUE(eventually(
        [&] {
          HttpConnection again(s.port, kServerAddress, 0, from);
          auto r = again.request("GET", "/list/scene", "", kServerAddress);
          return r && r->status != 503;
        },
        5s))
        << from;
  }
}

TEST(ServerBudget, AScanOfManyAddressesLeavesTheNewestWaitingAtTheCap) {
  if (!second_subnet()) GTEST_SKIP() << "cannot add an address to lo here";
  LiveServer s(ServerLimits{}, fixture_library(), "0.0.0.0");
  const int hosts = static_cast<int>(kMaxPendingClients) + 20;
  for (int h = 0; h < hosts; ++h) {
    const std::string from = "10.55.0." + std::to_string(20 + h);
    HttpConnection c(s.port, kServerAddress, 0, from.c_str());
    auto r = c.request("GET", "/list/scene", "", kServerAddress);
    ASSERT_TRUE(r) << from;
    EXPECT_EQ(r->status, 403);
  }
  auto list = pending_client_texts(*s.a.api.access);
  ASSERT_EQ(list.size(), kMaxPendingClients);
  EXPECT_EQ(list.front(), "10.55.0.40");
  EXPECT_EQ(list.back(), "10.55.0." + std::to_string(20 + hosts - 1));
}

TEST(ServerBudget, AClientThatStopsReadingIsCutOffAtTheWriteDeadline) {
  Folder folder;
  const fs::path big = folder.t / "big.mp4";
  std::ofstream(big).close();
  fs::resize_file(big, 64u << 20);  // sparse: cheap to make, far more than any buffer
  State lib = folder.library();
  lib.media.push_back(paths_item("big", big));
  LiveServer s(ServerLimits{.write_timeout = 300ms}, std::move(lib));
  const int before = own_socket_count();
  HttpConnection stalled(s.port, "127.0.0.1", 4096);
  ASSERT_TRUE(stalled.send_raw("GET " + folder.url("big.mp4") + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return own_socket_count() == before + 2; }, 5s));
  // The server lets go of its side without the client reading a byte.
  EXPECT_TRUE(eventually([&] { return own_socket_count() == before + 1; }, 10s));
  // What it got is a cut answer, and the server serves on.
  std::size_t got = 0;
  char buf[65536];
  for (ssize_t n; (n = ::recv(stalled.fd(), buf, sizeof buf, 0)) > 0;) got += static_cast<std::size_t>(n);
  EXPECT_LT(got, 64u << 20);
  auto r = vorn::testing::http_get(s.port, folder.url("clip.mp4"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, folder.clip);
}

TEST(ServerBudget, AHeaderTrickledInByteByByteEndsAtTheHeaderDeadline) {
  LiveServer s(ServerLimits{.header_timeout = 500ms});
  HttpConnection slow(s.port);
  ASSERT_TRUE(slow.ok());
  const std::string header = "GET /list/scene HTTP/1.1\r\nHost: localhost\r\nX-Long: " + std::string(200, 'a');
  const auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  for (char c : header) {
    if (!slow.send_raw(std::string(1, c)) || (closed = slow.closed_by_peer(50ms))) break;
  }
  EXPECT_TRUE(closed || slow.closed_by_peer(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}
