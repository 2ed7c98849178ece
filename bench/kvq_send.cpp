// send_video of one 1920x1080 NV12 frame to one loopback receiver.
// Targets: fec_n 4 (2,778 packets) 37.2 ms <= t <= 40 ms per frame; fec_n 1 (2,222 packets)
// at least 29.8 ms; the receiver's inter-packet gap p99 <= 20 us.
// Announces go to 127.0.0.1 only, so this runs safely outside a test namespace too.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "kvq/lib.h"
#include "kvq/proto.h"

namespace kvq = vorn::kvq;

namespace {

// Joins, returns the nonce, then records the kernel receive time of every datagram.
class Receiver {
 public:
  explicit Receiver(uint16_t ctrl_port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1, buf = 16 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ctrl_ = sa;
    ctrl_.sin_port = htons(ctrl_port);
    send_join(std::nullopt);
    uint8_t d[64];
    if (recv(fd_, d, sizeof d, 0) == 20) send_join(kvq::get_u64(d + 12));
    thread_ = std::thread([this] { loop(); });
  }
  ~Receiver() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::vector<uint64_t> take_times() {
    std::lock_guard l(mu_);
    return std::exchange(times_, {});
  }

 private:
  void send_join(std::optional<uint64_t> token) {
    uint8_t d[20];
    kvq::write_header(d, kvq::KvqPacketType::Join, 0);
    if (token) kvq::put_u64(d + 12, *token);
    sendto(fd_, d, token ? 20 : 12, 0, reinterpret_cast<sockaddr*>(&ctrl_), sizeof ctrl_);
  }
  void loop() {
    std::vector<uint8_t> buf(2048);
    alignas(cmsghdr) char cbuf[128];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      iovec iov{buf.data(), buf.size()};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = cbuf;
      m.msg_controllen = sizeof cbuf;
      if (recvmsg(fd_, &m, MSG_DONTWAIT) <= 0) continue;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        std::lock_guard l(mu_);
        times_.push_back(uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec));
      }
    }
  }
  int fd_ = -1;
  sockaddr_in ctrl_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<uint64_t> times_;
};

void BM_SendVideo1080p(benchmark::State& state) {
  kvq::KvqSenderConfig c;
  c.name = "bench-send";
  c.width = 1920;
  c.height = 1080;
  c.codec = 1;  // no ring: the wire alone
  c.fec_n = static_cast<uint8_t>(state.range(0));
  kvq::KvqTuning t;
  t.list_interfaces = [] { return std::optional<kvq::Ipv4List>{}; };
  t.announce_target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  t.announce_target.sin_port = htons(9);
  t.cycle = std::chrono::milliseconds(20);
  auto created = kvq::KvqSender::create(c, t);
  if (!created) {
    state.SkipWithError(created.error().text().c_str());
    return;
  }
  kvq::KvqSender s = created.value();
  Receiver rx(s.ctrl_port());
  while (s.udp_receivers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<uint8_t> frame(1920 * 1080 * 3 / 2);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint64_t> gaps;
  uint64_t pts = 0;
  for (auto _ : state) {
    s.send_video(pts++, frame);
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto times = rx.take_times();
    for (size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
    state.ResumeTiming();
  }
  s.stop_control();
  if (!gaps.empty()) {
    std::sort(gaps.begin(), gaps.end());
    state.counters["gap_p50_us"] = static_cast<double>(gaps[gaps.size() / 2]) / 1000.0;
    state.counters["gap_p99_us"] = static_cast<double>(gaps[gaps.size() * 99 / 100]) / 1000.0;
    state.counters["packets"] = static_cast<double>(gaps.size() + state.iterations()) / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_SendVideo1080p)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
