#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "kvq/sender_state.h"

namespace vorn::kvq::detail {
namespace {

class ControlThread {
 public:
  ControlThread(Fd ctrl, std::array<uint8_t, kAnnounceSize> announce, std::shared_ptr<SenderShared> shared,
                const KvqTuning& tuning)
      : ctrl_(std::move(ctrl)), announce_(announce), shared_(std::move(shared)), tuning_(tuning) {}

  void run() {
    for (;;) {
      const auto cycle_end = MonoClock::now() + tuning_.cycle;
      announce();
      if (!shared_->running.load()) break;
      receive_until(cycle_end);
    }
    ctrl_.reset();
    shared_.reset();
  }

 private:
  void send_announce() {
    const auto& target = tuning_.announce_target;
    ::sendto(ctrl_.get(), announce_.data(), announce_.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target),
             sizeof target);
  }

  void announce() {
    auto addrs = tuning_.list_interfaces ? tuning_.list_interfaces() : std::nullopt;
    bool qualified = false;
    if (addrs) {
      for (in_addr_t a : *addrs) {
        if (is_loopback(a) || is_link_local(a)) continue;
        qualified = true;
        in_addr ifaddr{a};
        if (::setsockopt(ctrl_.get(), IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr) != 0) continue;
        send_announce();
      }
    }
    if (!qualified) send_announce();
  }

  // Reads control datagrams until the cycle is over: a peer that keeps sending must not
  // hold off the announce, the expiry and the publication.
  void receive_until(MonoClock::time_point cycle_end) {
    uint8_t buf[512];
    for (;;) {
      auto left = cycle_end - MonoClock::now();
      if (left <= std::chrono::nanoseconds::zero()) return;
      timespec ts{};
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = ns / 1'000'000'000;
      ts.tv_nsec = ns % 1'000'000'000;
      pollfd pfd{ctrl_.get(), POLLIN, 0};
      int r = ::ppoll(&pfd, 1, &ts, nullptr);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      sockaddr_in from{};
      socklen_t fromlen = sizeof from;
      ssize_t n = ::recvfrom(ctrl_.get(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromlen);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return;
      }
      (void)n;
    }
  }

  Fd ctrl_;
  std::array<uint8_t, kAnnounceSize> announce_;
  std::shared_ptr<SenderShared> shared_;
  KvqTuning tuning_;
};

}  // namespace

void start_control_thread(Fd ctrl_socket, std::array<uint8_t, kAnnounceSize> announce,
                          std::shared_ptr<SenderShared> shared, const KvqTuning& tuning) {
  auto body = std::make_unique<ControlThread>(std::move(ctrl_socket), announce, std::move(shared), tuning);
  std::thread([body = std::move(body)]() mutable {
    try {
      body->run();
    } catch (const std::exception& e) {
      logger()->error("[KVQ] control thread ended: {}", e.what());
    }
  }).detach();
}

}  // namespace vorn::kvq::detail
