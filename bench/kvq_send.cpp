// send_video of one 1920x1080 NV12 frame to one loopback receiver.
// Targets: fec_n 4 (2,778 packets) 37.2 ms <= t <= 40 ms per frame; fec_n 1 (2,222 packets)
// at least 29.8 ms; the receiver's inter-packet gap p99 <= 20 us.
// BM_SenderCost1080pFec4: CPU seconds the sending thread spends per second of a 1080p30 raw
// stream at fec_n 4 to three receivers, and the same for a bare sendmmsg loop pushing the same
// datagrams to three plain sockets (the reference); target ratio <= 2.
// BM_FrameRate1080pFec4/R: 1080p frames at fec_n 4 sent back to back to R receivers, the
// frames per second each receiver sees by the kernel receive time of each frame's first
// datagram (the worst receiver counts), with batched receivers (see Wake). Target: 2 and 3
// receivers at least 0.95 of one.
// BM_BareWire1080pFec4/R: the reference for the receiver counts, with nothing of the program in
// it: the datagrams of a 1080p fec 4 frame (2,778 of 1,448 bytes) sent by a bare loop under the
// same rule (one sendmmsg per datagram for all R receivers, then a spin to 13.4 us after its
// start, in the real-time class where allowed) to the same batched receivers, timed the same way.
// BM_FrameEnd720pTwoReceivers/A: 720p frames at fec_n 4 on a 30 frames/s clock to two batched
// receivers, when each frame's last datagram arrives after the frame's place on the clock, with
// and without the raw-frame slack; A 1: each frame is scheduled from that place (its deadline),
// as the raw playout hands it over, A 0: from the moment of the call.
// Announces go to 127.0.0.1 only, so this runs safely outside a test namespace too.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kvq/lib.h"
#include "kvq/proto.h"
#include "support/stats.h"
#include "support/udp.h"

namespace kvq = vorn::kvq;

namespace {

// How a receiver waits for datagrams. Sleeping in poll is what most receivers do; on
// loopback it makes the sender's own system call pay for waking the receiver for each
// datagram, a cost a receiver on another host never puts on the sender. A batched receiver
// drains its socket every millisecond instead. The kernel receive times are taken as the
// datagrams arrive either way.
enum class Wake { EachDatagram, Batched };

// Joins, returns the nonce, then records the kernel receive time of every datagram.
class Receiver {
 public:
  // A receiver that does not join: datagrams sent straight to addr() count all the same.
  struct Unjoined {};
  Receiver(Unjoined, Wake wake) : wake_(wake) {
    fd_ = vorn::bench::bound_loopback_udp(16 << 20, &addr_);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    thread_ = std::thread([this] { loop(); });
  }
  const sockaddr_in& addr() const { return addr_; }

  explicit Receiver(uint16_t ctrl_port, Wake wake = Wake::EachDatagram) : wake_(wake) {
    fd_ = vorn::bench::bound_loopback_udp(16 << 20);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    ctrl_.sin_family = AF_INET;
    ctrl_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
  uint64_t bytes() const { return bytes_; }
  uint64_t packets() const { return packets_; }
  std::vector<uint64_t> take_times() {
    std::lock_guard l(mu_);
    return std::exchange(times_, {});
  }
  // The receive time of the first datagram seen of each frame, by pts.
  std::map<uint64_t, uint64_t> frame_starts() {
    std::lock_guard l(mu_);
    return frame_starts_;
  }
  // The receive time of the last datagram seen of each frame, by pts.
  std::map<uint64_t, uint64_t> frame_ends() {
    std::lock_guard l(mu_);
    return frame_ends_;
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
      if (wake_ == Wake::EachDatagram) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
      }
      iovec iov{buf.data(), buf.size()};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = cbuf;
      m.msg_controllen = sizeof cbuf;
      const ssize_t got = recvmsg(fd_, &m, MSG_DONTWAIT);
      if (got <= 0) {
        if (wake_ == Wake::Batched) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      bytes_ += static_cast<uint64_t>(got);
      ++packets_;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        const uint64_t t = uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
        std::lock_guard l(mu_);
        times_.push_back(t);
        const uint8_t type = buf[4];
        if (got >= 20 && (type == uint8_t(kvq::KvqPacketType::DataFragment) ||
                          type == uint8_t(kvq::KvqPacketType::FecParity))) {
          frame_starts_.emplace(kvq::get_u64(buf.data() + 12), t);
          frame_ends_[kvq::get_u64(buf.data() + 12)] = t;
        }
      }
    }
  }
  int fd_ = -1;
  Wake wake_;
  sockaddr_in ctrl_{};
  sockaddr_in addr_{};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytes_{0}, packets_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<uint64_t> times_;
  std::map<uint64_t, uint64_t> frame_starts_, frame_ends_;
};

kvq::KvqTuning quiet_tuning() {
  kvq::KvqTuning t;
  t.list_interfaces = [] { return std::optional<kvq::Ipv4List>{}; };
  t.announce_target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  t.announce_target.sin_port = htons(9);
  t.cycle = std::chrono::milliseconds(20);
  return t;
}

// A 1080p sender without a ring (the wire alone); none when it cannot be made.
std::optional<kvq::KvqSender> wire_sender(benchmark::State& state, const char* name, uint8_t fec_n) {
  kvq::KvqSenderConfig c;
  c.name = name;
  c.width = 1920;
  c.height = 1080;
  c.codec = 1;
  c.fec_n = fec_n;
  auto created = kvq::KvqSender::create(c, quiet_tuning());
  if (!created) {
    state.SkipWithError(created.error().text().c_str());
    return std::nullopt;
  }
  return created.value();
}

// `n` receivers, joined and validated (or fewer once 3 s have passed).
std::vector<std::unique_ptr<Receiver>> join_receivers(const kvq::KvqSender& s, size_t n, Wake wake) {
  std::vector<std::unique_ptr<Receiver>> rx;
  for (size_t i = 0; i < n; ++i) rx.push_back(std::make_unique<Receiver>(s.ctrl_port(), wake));
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
       s.udp_receivers() < n && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return rx;
}

void BM_SendVideo1080p(benchmark::State& state) {
  auto made = wire_sender(state, "bench-send", static_cast<uint8_t>(state.range(0)));
  if (!made) return;
  kvq::KvqSender s = *made;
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

// The worst receiver's frames per second by the first datagram of each of `frames` frames.
double worst_fps(const std::vector<std::unique_ptr<Receiver>>& rx, uint64_t first_pts, uint64_t last_pts, int frames) {
  double fps = 1e9;
  for (auto& r : rx) {
    auto starts = r->frame_starts();
    auto a = starts.find(first_pts), b = starts.find(last_pts);
    if (a == starts.end() || b == starts.end() || b->second <= a->second) return 0;
    fps = std::min(fps, (frames - 1) * 1e9 / static_cast<double>(b->second - a->second));
  }
  return fps;
}

void BM_FrameRate1080pFec4(benchmark::State& state) {
  constexpr int kFrames = 45;
  const size_t receivers = static_cast<size_t>(state.range(0));
  auto made = wire_sender(state, "bench-rate", 4);
  if (!made) return;
  kvq::KvqSender s = *made;
  auto rx = join_receivers(s, receivers, Wake::Batched);
  if (s.udp_receivers() < receivers) {
    state.SkipWithError("receivers did not join");
    return;
  }
  std::vector<uint8_t> frame(1920 * 1080 * 3 / 2);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
  double fps = 0;
  uint64_t pts = 0;
  for (auto _ : state) {
    const uint64_t first_pts = pts;
    for (int f = 0; f < kFrames; ++f) s.send_video(pts++, frame);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fps = worst_fps(rx, first_pts, pts - 1, kFrames);
  }
  s.stop_control();
  state.counters["frames_per_s"] = fps;
  state.counters["receivers"] = static_cast<double>(receivers);
}
BENCHMARK(BM_FrameRate1080pFec4)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_BareWire1080pFec4(benchmark::State& state) {
  constexpr int kFrames = 45;
  constexpr size_t kDatagrams = 2778;
  constexpr auto kInterval = std::chrono::nanoseconds(13'400);
  const size_t receivers = static_cast<size_t>(state.range(0));
  std::vector<std::unique_ptr<Receiver>> rx;
  for (size_t i = 0; i < receivers; ++i) rx.push_back(std::make_unique<Receiver>(Receiver::Unjoined{}, Wake::Batched));
  std::vector<uint8_t> datagram(kvq::kMaxDatagram, 0x5a);
  kvq::write_header(datagram.data(), kvq::KvqPacketType::DataFragment, 1);
  std::vector<sockaddr_in> to;
  for (auto& r : rx) to.push_back(r->addr());
  std::vector<iovec> iov(receivers, iovec{datagram.data(), datagram.size()});
  std::vector<mmsghdr> msgs(receivers);
  for (size_t i = 0; i < receivers; ++i) {
    msgs[i].msg_hdr.msg_name = &to[i];
    msgs[i].msg_hdr.msg_namelen = sizeof to[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const sched_param rt{.sched_priority = 1};
  const bool raised = sched_setscheduler(0, SCHED_FIFO, &rt) == 0;
  double fps = 0;
  uint64_t pts = 0;
  // How long each sendmmsg call took: a call longer than the interval pushes every datagram
  // behind it, and the rule allows no catching up.
  std::vector<double> call_us;
  call_us.reserve(kFrames * kDatagrams);
  for (auto _ : state) {
    const uint64_t first_pts = pts;
    for (int f = 0; f < kFrames; ++f, ++pts) {
      kvq::put_u64(datagram.data() + 12, pts);
      for (size_t d = 0; d < kDatagrams; ++d) {
        const auto t0 = std::chrono::steady_clock::now();
        (void)sendmmsg(fd, msgs.data(), static_cast<unsigned>(receivers), MSG_NOSIGNAL);
        auto now = std::chrono::steady_clock::now();
        call_us.push_back(std::chrono::duration<double, std::micro>(now - t0).count());
        while (now < t0 + kInterval) {
          __builtin_ia32_pause();
          now = std::chrono::steady_clock::now();
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fps = worst_fps(rx, first_pts, pts - 1, kFrames);
  }
  if (raised) {
    const sched_param other{.sched_priority = 0};
    sched_setscheduler(0, SCHED_OTHER, &other);
  }
  close(fd);
  state.counters["frames_per_s"] = fps;
  state.counters["real_time_class"] = raised ? 1 : 0;
  state.counters["call_us_p50"] = vorn::bench::percentile(call_us, 0.5);
  state.counters["call_us_p90"] = vorn::bench::percentile(call_us, 0.9);
  const double over = static_cast<double>(std::count_if(call_us.begin(), call_us.end(), [](double us) { return us > 13.4; }));
  state.counters["calls_over_interval_pct"] = call_us.empty() ? 0 : 100.0 * over / static_cast<double>(call_us.size());
}
BENCHMARK(BM_BareWire1080pFec4)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// 720p frames at fec_n 4 (1,235 datagrams) on a 30 frames/s clock to two batched receivers:
// when each frame's last datagram arrives after the frame's place on the clock, by the kernel
// receive time; a late wake-up of the calling thread counts, as it does on air. Every other
// frame carries a pts one nanosecond after the one before, which leaves it no slack (it is
// paced at the bare interval): both schedules in the same run, under the same load.
// end_spread is p99 - p50 of that time (what the receivers see as jitter); end_p50 its median.
void BM_FrameEnd720pTwoReceivers(benchmark::State& state) {
  const bool from_deadline = state.range(0) != 0;
  constexpr int kFrames = 300;
  constexpr uint64_t kInterval = 33'333'333;
  auto made = wire_sender(state, "bench-end", 4);
  if (!made) return;
  kvq::KvqSender s = *made;
  auto rx = join_receivers(s, 2, Wake::Batched);
  if (s.udp_receivers() < 2) {
    state.SkipWithError("receivers did not join");
    return;
  }
  std::vector<uint8_t> frame(1280 * 720 * 3 / 2);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
  std::vector<double> slack_ms, bare_ms;
  uint64_t pts = 0;
  for (auto _ : state) {
    std::map<uint64_t, std::pair<uint64_t, bool>> calls;  // pts -> (wall time of its deadline, with slack)
    auto due = std::chrono::steady_clock::now();
    const uint64_t wall_base = kvq::wall_clock_ns();
    for (int f = 0; f < kFrames; ++f) {
      const bool slack = f % 2 == 0;
      pts += slack ? kInterval : 1;
      calls[pts] = {wall_base + kInterval * static_cast<uint64_t>(f), slack};
      if (from_deadline) s.send_video_udp(pts, frame, s.stream_epoch(), due);
      else s.send_video(pts, frame);
      due += std::chrono::nanoseconds(kInterval);
      std::this_thread::sleep_until(due);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto& r : rx) {
      for (const auto& [p, end] : r->frame_ends()) {
        auto c = calls.find(p);
        if (c == calls.end()) continue;
        (c->second.second ? slack_ms : bare_ms).push_back(static_cast<double>(end - c->second.first) / 1e6);
      }
    }
  }
  s.stop_control();
  state.counters["slack_end_p50_ms"] = vorn::bench::percentile(slack_ms, 0.5);
  state.counters["slack_end_spread_ms"] = vorn::bench::percentile(slack_ms, 0.99) - vorn::bench::percentile(slack_ms, 0.5);
  state.counters["bare_end_p50_ms"] = vorn::bench::percentile(bare_ms, 0.5);
  state.counters["bare_end_spread_ms"] = vorn::bench::percentile(bare_ms, 0.99) - vorn::bench::percentile(bare_ms, 0.5);
}
BENCHMARK(BM_FrameEnd720pTwoReceivers)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

double thread_cpu_secs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A plain loopback socket that takes and drops whatever arrives.
class Sink {
 public:
  Sink() {
    fd_ = vorn::bench::bound_loopback_udp(16 << 20, &addr_);
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(2048);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      }
    });
  }
  ~Sink() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  const sockaddr_in& addr() const { return addr_; }

 private:
  int fd_ = -1;
  sockaddr_in addr_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_SenderCost1080pFec4(benchmark::State& state) {
  constexpr int kFrames = 30;
  auto made = wire_sender(state, "bench-cost", 4);
  if (!made) return;
  kvq::KvqSender s = *made;
  auto rx = join_receivers(s, 3, Wake::EachDatagram);
  std::vector<uint8_t> frame(1920 * 1080 * 3 / 2);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
  double vorn_cpu = 0, ref_cpu = 0, stream_secs = 0;
  uint64_t pts = 0;
  for (auto _ : state) {
    // The program's way: one frame every 33.3 ms, or back to back once a frame needs longer.
    const uint64_t before = rx[0]->packets(), before_bytes = rx[0]->bytes();
    const double cpu0 = thread_cpu_secs();
    auto next = std::chrono::steady_clock::now();
    for (int f = 0; f < kFrames; ++f) {
      s.send_video(pts, frame);
      pts += 33'333'333;
      next += std::chrono::nanoseconds(33'333'333);
      std::this_thread::sleep_until(next);
    }
    vorn_cpu += thread_cpu_secs() - cpu0;
    stream_secs += kFrames / 30.0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t packets = rx[0]->packets() - before, bytes = rx[0]->bytes() - before_bytes;
    if (packets == 0) {
      state.SkipWithError("nothing arrived");
      break;
    }

    // The reference: the same datagrams to three sockets, 64 to a sendmmsg call, unpaced.
    Sink sinks[3];
    const size_t size = bytes / packets;
    std::vector<uint8_t> payload(size, 0x5a);
    constexpr size_t kBatch = 64;
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<iovec> iovs(kBatch);
    std::vector<sockaddr_in> to(kBatch);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const double ref0 = thread_cpu_secs();
    for (uint64_t sent = 0; sent < packets * 3;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kBatch, packets * 3 - sent));
      for (size_t i = 0; i < n; ++i) {
        to[i] = sinks[(sent + i) % 3].addr();
        iovs[i] = iovec{payload.data(), payload.size()};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &to[i];
        msgs[i].msg_hdr.msg_namelen = sizeof to[i];
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int r = sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_NOSIGNAL);
      sent += r > 0 ? static_cast<uint64_t>(r) : n;
    }
    ref_cpu += thread_cpu_secs() - ref0;
    close(fd);
  }
  s.stop_control();
  state.counters["cpu_per_s"] = vorn_cpu / stream_secs;
  state.counters["ref_cpu_per_s"] = ref_cpu / stream_secs;
  state.counters["ratio"] = ref_cpu > 0 ? vorn_cpu / ref_cpu : 0;
}
BENCHMARK(BM_SenderCost1080pFec4)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
