/*
 * Holds a sender's control conversation: a detached thread announces the stream, reads datagrams
 * from receivers and publishes who is listening. ControlThread owns the socket and repeats
 * announce, expire, receive and publish; ControlLogic makes the decisions and hands replies back
 * in a vector. A UDP receiver becomes validated by returning the nonce it was challenged with,
 * while a shared-memory one is admitted by its local address. What the sender reads lives in
 * SenderShared behind separate mutexes; the shared-memory and notice maps belong to the control
 * thread and take no lock.
 */
#include "kvq/control.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace vorn::kvq::detail {
namespace {

// Gives a new sample one eighth of the weight: 800 followed by 1600 yields (5600 + 1600) / 8 =
// 900. An old value of 0 means nothing was measured yet, so the first sample counts whole.
uint64_t smooth(uint32_t old, uint64_t sample) {
  if (old == 0) return sample;
  return (7 * static_cast<uint64_t>(old) + sample) / 8;
}

// Rounds to the nearest millisecond but never below 1: 1499 gives 1, 1500 gives 2, and 0 gives 1,
// so callers must test the raw value to tell an unmeasured latency apart.
uint32_t to_ms(uint32_t us) { return std::max<uint32_t>(1, static_cast<uint32_t>((uint64_t{us} + 500) / 1000)); }

uint64_t splitmix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

uint64_t draw_nonce() {
  uint64_t v = 0;
  if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    // No random source: still unpredictable enough to stop a blind spoofer on one try.
    static std::atomic<uint64_t> counter{0};
    v = splitmix64(counter.fetch_add(1) ^ wall_clock_ns() ^ (uint64_t{static_cast<uint32_t>(::getpid())} << 32));
  }
  // Zero is what on_udp_join takes for the token of a datagram too short to hold one, so a zero
  // nonce could never be answered.
  return v == 0 ? 1 : v;
}

std::string utf8_lossy(std::span<const uint8_t> b) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(b.size());
  size_t i = 0;
  while (i < b.size()) {
    const uint8_t c = b[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t len = 0;
    // Bounds of the second byte. The narrowed cases keep out overlong forms (E0, F0), surrogates
    // (ED) and values above U+10FFFF (F4).
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k < len && i + k < b.size(); ++k) {
      const uint8_t lo_k = k == 1 ? lo : 0x80, hi_k = k == 1 ? hi : 0xBF;
      if (b[i + k] < lo_k || b[i + k] > hi_k) break;
    }
    if (k == len) {
      out.append(reinterpret_cast<const char*>(&b[i]), len);
    } else {
      out += kReplacement;
    }
    // Only the accepted bytes are skipped, so the one that broke the sequence is read again as a
    // possible start: E2 82 41 gives one U+FFFD and then "A".
    i += k;
  }
  return out;
}

// The shared state is kept by reference and must outlive this object. A pending entry never gets
// longer than a validated one: an expiry of 10 s leaves it 2 s, an expiry of 1 s leaves it 1 s.
ControlLogic::ControlLogic(SenderShared& shared, std::array<uint8_t, kStreamInfoSize> stream_info,
                           std::chrono::nanoseconds expiry, std::function<uint64_t()> nonce)
    : shared_(shared),
      stream_info_(stream_info),
      expiry_(expiry),
      pending_expiry_(std::min<std::chrono::nanoseconds>(expiry, kPendingExpiry)),
      nonce_(std::move(nonce)) {}

bool ControlLogic::is_local(const Peer& p) const {
  return is_loopback(p.addr) || std::find(local_.begin(), local_.end(), p.addr) != local_.end();
}

void ControlLogic::handle(const Peer& peer, std::span<const uint8_t> d, MonoClock::time_point now, uint64_t wall_ns,
                          std::vector<ControlReply>& out) {
  if (!has_valid_header(d)) return;
  switch (static_cast<KvqPacketType>(d[4])) {
    case KvqPacketType::Join:
    case KvqPacketType::Keepalive: {
      const bool shm = get_u16(&d[6]) & kFlagShmReceiver;
      if (shm) {
        // Only a reader on this host can use the ring; anyone else claiming to be one
        // could inflate the counts or push a validated receiver out by spoofing it.
        if (is_local(peer)) on_shm_join(peer, now);
      } else {
        on_udp_join(peer, d, d[4] == static_cast<uint8_t>(KvqPacketType::Join), now, out);
      }
      break;
    }
    case KvqPacketType::Notice:
      on_notice(peer, d, now);
      break;
    case KvqPacketType::LatencyEcho:
      on_echo(peer, d, wall_ns);
      break;
    default:
      break;
  }
}

// A peer counts on one transport only, so its UDP entry goes first. The lookup precedes the cap
// test: a known receiver is still refreshed when the table is full, and keeps its smoothed
// latency.
void ControlLogic::on_shm_join(const Peer& peer, MonoClock::time_point now) {
  {
    std::lock_guard lock(shared_.receivers_mu);
    shared_.receivers.erase(peer);
  }
  if (auto it = shm_.find(peer); it != shm_.end()) {
    it->second.last_seen = now;
    return;
  }
  if (shm_.size() >= kShmReceiverCap) {
    logger()->warn("[KVQ] SHM receiver cap ({}) reached; ignoring {}", kShmReceiverCap, peer.to_string());
    return;
  }
  shm_.emplace(peer, ShmReceiverEntry{now, 0});
  logger()->info("[KVQ] SHM receiver: {}", peer.to_string());
}

// Refreshes a validated peer, validates a pending one whose token equals its stored nonce, and
// challenges a pending peer without it or a newcomer that admit_pending accepts. The outcome is
// settled under the lock; the datagrams are built after it is released.
void ControlLogic::on_udp_join(const Peer& peer, std::span<const uint8_t> d, bool is_join, MonoClock::time_point now,
                               std::vector<ControlReply>& out) {
  shm_.erase(peer);
  const uint64_t token = d.size() >= 20 ? get_u64(&d[12]) : 0;
  std::optional<uint64_t> challenge;
  bool info_due = false;
  {
    std::lock_guard lock(shared_.receivers_mu);
    auto it = shared_.receivers.find(peer);
    if (it != shared_.receivers.end()) {
      ReceiverEntry& e = it->second;
      e.last_seen = now;
      if (e.validated) {
        info_due = true;
      } else if (token != 0 && token == e.nonce) {
        if (!has_room_for(peer)) {
          // Slots filled while it was pending: it may try again once one is free.
          shared_.receivers.erase(it);
        } else {
          e.validated = true;
          logger()->info("[KVQ] receiver validated: {}", peer.to_string());
          info_due = true;
        }
      } else {
        // The stored nonce is repeated, not redrawn, so an answer to an earlier challenge still
        // matches.
        challenge = e.nonce;
      }
    } else {
      challenge = admit_pending(peer, now);
    }
  }
  if (challenge) {
    auto c = build_challenge(shared_.stream_id, *challenge);
    out.push_back({peer, {c.begin(), c.end()}});
  }
  if (is_join && info_due) out.push_back({peer, {stream_info_.begin(), stream_info_.end()}});
}

size_t ControlLogic::validated_count() const {
  size_t n = 0;
  for (const auto& [peer, e] : shared_.receivers) n += e.validated;
  return n;
}

size_t ControlLogic::validated_from(in_addr_t addr) const {
  size_t n = 0;
  for (const auto& [peer, e] : shared_.receivers) n += e.validated && peer.addr == addr;
  return n;
}

// Callers pass a peer that is not validated yet, so neither count includes it. With caps of 16 and
// 4, four addresses holding four receivers each fill the table.
bool ControlLogic::has_room_for(const Peer& peer) {
  if (validated_count() >= kReceiverCap) {
    warn_cap(peer);
    return false;
  }
  if (validated_from(peer.addr) >= kReceiversPerAddress) {
    warn_address_cap(peer);
    return false;
  }
  return true;
}

void ControlLogic::warn_cap(const Peer& peer) {
  if (std::exchange(cap_logged_, true)) return;
  logger()->warn("[KVQ] receiver cap ({}) reached; ignoring {}", kReceiverCap, peer.to_string());
}

void ControlLogic::warn_address_cap(const Peer& peer) {
  if (std::exchange(address_cap_logged_, true)) return;
  logger()->warn("[KVQ] receiver cap per address ({}) reached; ignoring {}", kReceiversPerAddress, peer.to_string());
}

std::optional<uint64_t> ControlLogic::admit_pending(const Peer& peer, MonoClock::time_point now) {
  auto& map = shared_.receivers;
  // A peer that could not be validated is not challenged.
  if (!has_room_for(peer)) return std::nullopt;
  // Stays at end until a pending entry is met. Since kPendingCap is above zero, reaching it means
  // an entry was found and the erase below has a valid iterator.
  auto oldest = map.end();
  size_t pending = 0;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->second.validated) continue;
    ++pending;
    if (oldest == map.end() || it->second.joined < oldest->second.joined) oldest = it;
  }
  const bool displacing = pending >= kPendingCap;
  if (displacing) {
    map.erase(oldest);
    ++displaced_;
  }
  uint64_t nonce = nonce_();
  if (nonce == 0) nonce = 1;
  map.emplace(peer, ReceiverEntry{now, peer, nonce, 0, false, now});
  if (!displacing) logger()->info("[KVQ] new receiver (pending validation): {}", peer.to_string());
  return nonce;
}

void ControlLogic::on_notice(const Peer& peer, std::span<const uint8_t> d, MonoClock::time_point now) {
  // Byte 12 holds the text length and the text starts at 13, so a length of 5 needs 18 bytes. The
  // first test must come before d[12] is read.
  if (d.size() < 13 || d.size() < 13u + d[12]) return;
  bool known = shm_.count(peer) > 0;
  if (!known) {
    // A pending peer has not shown that it owns its address; its text would reach the
    // operator under someone else's name.
    std::lock_guard lock(shared_.receivers_mu);
    auto it = shared_.receivers.find(peer);
    known = it != shared_.receivers.end() && it->second.validated;
  }
  if (!known || !notice_passes(peer, now)) return;
  std::string text = utf8_lossy(d.subspan(13, d[12]));
  std::lock_guard lock(shared_.notices_mu);
  if (shared_.notices.size() < kNoticeCap) shared_.notices.push_back(std::move(text));
}

// Only a notice that passes restarts the window. A receiver sending every 0.3 s passes at 0, is
// held back at 0.3, 0.6 and 0.9, and passes again at 1.2, so steady sending does not silence it
// for good.
bool ControlLogic::notice_passes(const Peer& peer, MonoClock::time_point now) {
  auto [it, fresh] = notice_windows_.try_emplace(peer, NoticeWindow{now, 0});
  NoticeWindow& w = it->second;
  if (fresh) return true;
  if (now - w.passed < kNoticeInterval) {
    ++w.held_back;
    return false;
  }
  report_held_back(peer, w);
  w.passed = now;
  return true;
}

void ControlLogic::report_held_back(const Peer& peer, NoticeWindow& w) {
  if (w.held_back == 0) return;
  logger()->warn("[KVQ] {} notices from {} held back: at most one a second reaches the operator", w.held_back,
                 peer.to_string());
  w.held_back = 0;
}

void ControlLogic::on_echo(const Peer& peer, std::span<const uint8_t> d, uint64_t wall_ns) {
  if (d.size() < 20) return;
  const uint64_t t = get_u64(&d[12]);
  // A timestamp ahead of this clock counts as 0 instead of wrapping. An echo 5 ms old gives 5000
  // us, taken whole for shared memory and halved to 2500 for UDP.
  const uint64_t diff = wall_ns > t ? wall_ns - t : 0;
  const uint32_t us = static_cast<uint32_t>(diff / 1000);
  if (auto it = shm_.find(peer); it != shm_.end()) {
    it->second.latency_us = static_cast<uint32_t>(smooth(it->second.latency_us, us));
    return;
  }
  std::lock_guard lock(shared_.receivers_mu);
  if (auto it = shared_.receivers.find(peer); it != shared_.receivers.end())
    it->second.latency_us = static_cast<uint32_t>(smooth(it->second.latency_us, us / 2));
}

void ControlLogic::expire(MonoClock::time_point now) {
  {
    std::lock_guard lock(shared_.receivers_mu);
    std::erase_if(shared_.receivers, [&](const auto& kv) {
      const ReceiverEntry& e = kv.second;
      return now - e.last_seen >= (e.validated ? expiry_ : pending_expiry_);
    });
  }
  std::erase_if(shm_, [&](const auto& kv) { return now - kv.second.last_seen >= expiry_; });
  // A burst is reported once its second is over, whether or not the receiver sends again.
  for (auto it = notice_windows_.begin(); it != notice_windows_.end();) {
    if (now - it->second.passed < kNoticeInterval) {
      ++it;
      continue;
    }
    report_held_back(it->first, it->second);
    // An elapsed window can go without loss, since the next notice would pass anyway; this keeps
    // the map to peers heard from lately.
    it = notice_windows_.erase(it);
  }
}

void ControlLogic::publish() {
  if (displaced_ > 0) {
    logger()->warn("[KVQ] pending receiver cap ({}) reached; {} unanswered joins gave way to newer ones", kPendingCap,
                   displaced_);
    displaced_ = 0;
  }
  cap_logged_ = false;
  address_cap_logged_ = false;
  std::vector<ReceiverStatus> list;
  uint32_t udp = 0, udp_max = 0;
  std::vector<Peer> gone;
  {
    std::lock_guard lock(shared_.receivers_mu);
    gone.swap(shared_.gone);
    for (const auto& [peer, e] : shared_.receivers) {
      if (!e.validated) continue;
      ++udp;
      udp_max = std::max(udp_max, e.latency_us);
      list.push_back(ReceiverStatus{e.data_addr.to_string(), e.latency_us != 0, to_ms(e.latency_us), kLinkUdp});
    }
  }
  for (const auto& p : gone) logger()->info("[KVQ] receiver gone (its port is closed): {}", p.to_string());
  shared_.udp_receivers.store(udp, std::memory_order_relaxed);
  shared_.udp_max_latency_us.store(udp_max, std::memory_order_relaxed);
  uint32_t shm_max = 0;
  for (const auto& [peer, e] : shm_) {
    shm_max = std::max(shm_max, e.latency_us);
    list.push_back(ReceiverStatus{std::nullopt, e.latency_us != 0, to_ms(e.latency_us), kLinkShm});
  }
  shared_.shm_receivers.store(static_cast<uint32_t>(shm_.size()), std::memory_order_relaxed);
  shared_.shm_max_latency_us.store(shm_max, std::memory_order_relaxed);
  // The lock covers only a swap. It is declared after list, so it is released before the old
  // entries are destroyed.
  std::lock_guard lock(shared_.status_mu);
  shared_.status.swap(list);
}

namespace {

class ControlThread {
 public:
  ControlThread(Fd ctrl, std::array<uint8_t, kAnnounceSize> announce, std::shared_ptr<SenderShared> shared,
                const KvqTuning& tuning)
      : ctrl_(std::move(ctrl)),
        announce_(announce),
        shared_(std::move(shared)),
        tuning_(tuning),
        logic_(*shared_, shared_->stream_info, tuning.receiver_expiry) {}

  // The announce comes before the running test, so one more goes out after a stop, and before the
  // first receive, so a readable interface list is in place when a shared-memory join arrives. The
  // cycle end is fixed before announcing, so the time spent sending counts towards the cycle.
  void run() {
    for (;;) {
      const auto cycle_end = MonoClock::now() + tuning_.cycle;
      announce();
      if (!shared_->running.load()) break;
      logic_.expire(MonoClock::now());
      receive_until(cycle_end);
      logic_.publish();
    }
    // logic_ refers to the state released here, so nothing may call it afterwards.
    ctrl_.reset();
    shared_.reset();
  }

 private:
  void send_to(const sockaddr_in& to, std::span<const uint8_t> d) {
    ::sendto(ctrl_.get(), d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  // A multicast datagram leaves by one interface, so each suitable address gets its own send. With
  // no such address, or when the list cannot be read, a single datagram goes out by the socket's
  // current choice.
  void announce() {
    auto addrs = tuning_.list_interfaces ? tuning_.list_interfaces() : std::nullopt;
    bool qualified = false;
    if (addrs) {
      for (in_addr_t a : *addrs) {
        if (is_loopback(a) || is_link_local(a)) continue;
        qualified = true;
        in_addr ifaddr{a};
        if (::setsockopt(ctrl_.get(), IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr) != 0) continue;
        send_to(tuning_.announce_target, announce_);
      }
      logic_.set_local_addresses(std::move(*addrs));
    }
    if (!qualified) send_to(tuning_.announce_target, announce_);
  }

  // Reads control datagrams until the cycle is over: a peer that keeps sending must not
  // hold off the announce, the expiry and the publication.
  void receive_until(MonoClock::time_point cycle_end) {
    uint8_t buf[kControlReadSize];
    std::vector<ControlReply> replies;
    for (;;) {
      auto left = cycle_end - MonoClock::now();
      if (left <= std::chrono::nanoseconds::zero()) return;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      pollfd pfd{ctrl_.get(), POLLIN, 0};
      int r = ::ppoll(&pfd, 1, &ts, nullptr);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      sockaddr_in from{};
      socklen_t fromlen = sizeof from;
      // The socket is a blocking one, and poll may report data that is gone by the time of the
      // read; MSG_DONTWAIT turns that into EAGAIN.
      ssize_t n = ::recvfrom(ctrl_.get(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromlen);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return;
      }
      if (from.sin_family != AF_INET) continue;
      replies.clear();
      logic_.handle(Peer::from(from), std::span<const uint8_t>(buf, static_cast<size_t>(n)), MonoClock::now(),
                    wall_clock_ns(), replies);
      for (const auto& r : replies) send_to(r.to.sockaddr(), r.bytes);
    }
  }

  Fd ctrl_;
  std::array<uint8_t, kAnnounceSize> announce_;
  std::shared_ptr<SenderShared> shared_;
  KvqTuning tuning_;
  ControlLogic logic_;
};

}  // namespace

// The thread is detached and never joined: it holds its own reference to the shared state and ends
// through the running flag.
void start_control_thread(Fd ctrl_socket, std::array<uint8_t, kAnnounceSize> announce,
                          std::shared_ptr<SenderShared> shared, const KvqTuning& tuning) {
  auto body = std::make_unique<ControlThread>(std::move(ctrl_socket), announce, std::move(shared), tuning);
  std::thread([body = std::move(body)]() mutable {
    // An exception leaving a thread's function would end the whole process, so a standard one is
    // logged here and only the control thread stops.
    try {
      body->run();
    } catch (const std::exception& e) {
      logger()->error("[KVQ] control thread ended: {}", e.what());
    }
  }).detach();
}

}  // namespace vorn::kvq::detail
