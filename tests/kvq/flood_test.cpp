// A sender's control socket under a flood of junk from loopback: 10,000 datagrams a second
// for 10 s (garbage, valid headers with junk bodies, joins from many ports, notices,
// echoes). Announces keep their period and the process's memory stays flat.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "kvq/lib.h"
#include "kvq/proto.h"
#include "kvq_testrx/testrx.h"
#include "udp.h"
#include "support/sanitizer_time.h"

using namespace std::chrono_literals;
using vorn::kvq::KvqSender;
using vorn::kvq::KvqSenderConfig;

namespace {

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::vector<uint8_t> junk(std::mt19937& rng, uint32_t stream_id) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> len(0, 600);
  std::vector<uint8_t> d(static_cast<size_t>(len(rng)));
  for (auto& b : d) b = static_cast<uint8_t>(byte(rng));
  static constexpr uint8_t kTypes[] = {2, 32, 49, 50, 255, 1, 3, 4, 16};
  if (d.size() >= vorn::kvq::kHeaderSize && rng() % 4 != 0) {
    // Most of the flood passes the header check, to reach the parsers and the tables.
    vorn::kvq::write_header(d.data(), static_cast<vorn::kvq::KvqPacketType>(kTypes[rng() % 9]),
                            rng() % 2 ? stream_id : static_cast<uint32_t>(rng()));
  }
  return d;
}

}  // namespace

TEST(KvqFlood, JunkAtTheControlSocketLeavesAnnouncesOnTimeAndMemoryFlat) {
  auto listener = kvqtest::UdpSocket::announce_listener();
  KvqSenderConfig c;
  c.name = "Flooded";
  c.width = 320;
  c.height = 180;
  c.codec = 1;
  auto created = KvqSender::create(c);
  ASSERT_TRUE(created) << created.error().text();
  KvqSender s = created.value();

  std::atomic<bool> done{false};
  std::atomic<long> sent{0};
  long rss_start = 0;
  std::thread flood([&] {
    // Senders on many ports, so joins try to fill every table.
    std::vector<std::unique_ptr<kvqtest::UdpSocket>> socks;
    for (int i = 0; i < 64; ++i) socks.push_back(std::make_unique<kvqtest::UdpSocket>());
    std::mt19937 rng(7);
    auto next = std::chrono::steady_clock::now();
    while (!done) {
      // 100 datagrams every 10 ms: 10,000 a second.
      for (int i = 0; i < 100; ++i) socks[rng() % socks.size()]->send_to(s.ctrl_port(), junk(rng, s.stream_id()));
      sent += 100;
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  });

  // Warm up two seconds (tables fill, allocators settle), then measure eight.
  auto warm_end = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < warm_end) (void)listener->recv(20ms);
  rss_start = rss_kib();
  std::vector<std::chrono::steady_clock::time_point> announces;
  auto end = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < end) {
    auto d = listener->recv(20ms);
    if (!d || d->from_port() != s.ctrl_port()) continue;
    auto p = kvq_testrx::parse(d->bytes);
    if (p.ok() && std::holds_alternative<kvq_testrx::Announce>(*p.packet)) {
      announces.push_back(std::chrono::steady_clock::now());
    }
  }
  long rss_end = rss_kib();
  done = true;
  flood.join();
  s.stop_control();

  // The flood is the test's own instrumented loop under the sanitizers, several times slower.
  EXPECT_GE(sent.load(), 90'000 / test_support::kTimeScale) << "the flood itself fell short";
  // One announce per 250 ms cycle: about 32 in 8 s, with no long gap between them.
  ASSERT_GE(announces.size(), 28u);
  for (size_t i = 1; i < announces.size(); ++i) {
    EXPECT_LT(announces[i] - announces[i - 1], 500ms * test_support::kTimeScale) << "announce " << i << " was late";
  }
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks in a quarantine of up to 256 MiB, so the resident
  // size grows with every datagram the receiver allocates and frees: no measure of a leak.
  (void)rss_start;
  (void)rss_end;
#else
  EXPECT_LT(rss_end - rss_start, 8 * 1024) << "memory grew under the flood (KiB " << rss_start << " -> " << rss_end
                                           << ")";
#endif
}
