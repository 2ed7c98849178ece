// The program's remote-control port under a flood from loopback: 2,000 idle connections
// and a 100 MB request body. The connection cap holds, the console keeps being answered,
// and nothing a client sends is kept in memory.
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <thread>

#include "program_fixture.h"
#include "support/sanitizer_time.h"

namespace vorn::remote::test {
namespace {

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The resident size once start-up work has settled: an idle encoded output makes its black
// picture with an encoder of its own soon after start, which costs memory of its own.
long settled_rss_kib(pid_t pid) {
  long last = rss_kib(pid);
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const long now = rss_kib(pid);
    if (std::labs(now - last) < 512) return now;
    last = now;
  }
  return last;
}

TEST(RemoteFlood, TwoThousandIdleConnectionsKeepTheCapAndTheConsoleAnswered) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4096) {
    lim.rlim_cur = std::min<rlim_t>(4096, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);  // the program inherits it
  }
  if (lim.rlim_cur < 2200) GTEST_SKIP() << "the descriptor limit is below 2,200";
  Program p;
  ASSERT_TRUE(p.start());

  std::vector<HttpConnection> conns;
  conns.reserve(2000);
  for (int i = 0; i < 2000; ++i) {
    // In bursts the accept queue can take (a dropped attempt is retried only a second later).
    if (i % 50 == 49) std::this_thread::sleep_for(10ms);
    conns.emplace_back(kPort);
    ASSERT_TRUE(conns.back().ok()) << i;
  }
  // While every slot is held, the console's commands are answered at once.
  const auto t0 = std::chrono::steady_clock::now();
  auto state = p.host->call("get_full_state", nlohmann::json::object(), 5s);
  ASSERT_TRUE(state && state->contains("ok")) << "the console went unanswered during the flood";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  std::this_thread::sleep_for(300ms);  // the ones over the cap are closed at once
  int open = 0;
  for (auto& c : conns) open += c.closed_by_peer(0ms) ? 0 : 1;
  EXPECT_LE(open, 512) << "more connections held than the cap";
  EXPECT_GE(open, 400) << "the first connections should be held (idle, within their time-out)";

  conns.clear();
  std::optional<HttpReply> r;
  for (int i = 0; i < 200 && !(r && r->status == 200); ++i) {
    r = get("/list/scene");
    if (!(r && r->status == 200)) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(r) << "the server did not come back after the flood";
  EXPECT_EQ(r->status, 200);
}

TEST(RemoteFlood, AHundredMegabyteBodyIsRefusedWithoutBeingKept) {
  Program p;
  ASSERT_TRUE(p.start());
  const long before = settled_rss_kib(p.host->pid());
  ASSERT_GT(before, 0);

  HttpConnection c(kPort);
  ASSERT_TRUE(c.ok());
  constexpr size_t kBody = 100u * 1024 * 1024;
  ASSERT_TRUE(c.send_raw("POST /list/scene HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(kBody) +
                         "\r\n\r\n"));
  std::atomic<size_t> sent{0};
  std::atomic<long> peak{before};
  std::thread body([&] {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string chunk(64 * 1024, 'x');
    while (sent < kBody) {
      ssize_t n = ::send(c.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // refused and closed: the rest is never read
      sent += static_cast<size_t>(n);
      if (sent % (8u * 1024 * 1024) < chunk.size()) peak = std::max(peak.load(), rss_kib(p.host->pid()));
    }
  });
  auto reply = c.read_reply(false, 20s);
  body.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  peak = std::max(peak.load(), rss_kib(p.host->pid()));
  // The sanitizers' allocators hold freed blocks back for a while, so they get twice the room;
  // a body kept in memory would still be six times that.
  const long room_kib = 16 * 1024 * (test_support::kTimeScale > 1 ? 2 : 1);
  EXPECT_LT(peak - before, room_kib) << "the body was held in memory (KiB " << before << " -> " << peak << ")";
  // The program is still serving.
  auto r = get("/list/scene");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace vorn::remote::test
