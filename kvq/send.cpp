// The media calls: ring writes, datagram building and the paced sending to every validated
// receiver. Called from the outputs' dedicated threads; the pacing busy-waits on purpose.
#include <sched.h>
#include <linux/errqueue.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>

#include <cstring>

#include <optional>
#include <vector>

#include "kvq/pacing.h"
#include "kvq/sender_state.h"

namespace vorn::kvq {
namespace {

using detail::MonoClock;
using detail::SenderShared;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A frame of datagrams paced out by a thread that a busy machine takes the processor from
// loses the time for good: the datagrams behind a lost time slice still leave no closer than
// the interval, so a frame that needs its whole interval on the wire misses its turn. While such a frame is built and put on
// the wire its thread runs in the real-time class, at the lowest priority, where the system
// allows it; where it does not (no privilege, or a single processor the spin would starve),
// the thread goes on as it was and nothing is said. A thread that only sends (see
// send_video_udp) keeps the class between frames too: handed back, a busy machine would take
// a slice from it before each frame.
class WireClass {
 public:
  enum class Keep { ForTheFrame, ForTheThread };

  // For a frame of `bytes`; below about a millisecond on the wire (sound, most access units)
  // a lost slice costs less than the calls.
  WireClass(const SenderShared& s, size_t bytes, Keep keep) : keep_(keep) {
    const auto on_wire = s.pacing_interval * static_cast<int64_t>(bytes / kMaxFragmentPayload);
    if (on_wire < kRaiseFrom || !allowed() || (::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) != SCHED_OTHER) return;
    const sched_param p{.sched_priority = kWirePriority};
    raised_ = ::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &p) == 0;
    if (!raised_) refused() = true;
  }
  ~WireClass() {
    if (!raised_ || keep_ == Keep::ForTheThread) return;
    const sched_param p{.sched_priority = 0};
    ::sched_setscheduler(0, SCHED_OTHER, &p);
  }
  WireClass(const WireClass&) = delete;
  WireClass& operator=(const WireClass&) = delete;

 private:
  static constexpr std::chrono::nanoseconds kRaiseFrom{1'000'000};
  static constexpr int kWirePriority = 1;

  static bool& refused() {
    thread_local bool r = false;  // asked once per thread: a refusal does not change
    return r;
  }
  static bool allowed() {
    if (refused()) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 2;
  }

  Keep keep_;
  bool raised_ = false;
};

// Packets and addresses are kept per sending thread, so a frame allocates nothing once the
// buffers have grown to the largest frame.
PacketList& thread_packets() {
  thread_local PacketList list;
  list.clear();
  return list;
}

// Also when they were taken, for forget_closed.
std::vector<sockaddr_in>& validated_addresses(SenderShared& s, MonoClock::time_point* taken = nullptr) {
  thread_local std::vector<sockaddr_in> addrs;
  if (taken) *taken = MonoClock::now();
  addrs.clear();
  std::lock_guard lock(s.receivers_mu);
  for (const auto& [peer, e] : s.receivers)
    if (e.validated) addrs.push_back(e.data_addr.sockaddr());
  return addrs;
}

// One datagram to every address in one system call. A datagram the kernel refuses for one
// receiver (a full buffer) is lost for that receiver alone: sendmmsg stops at the first
// failure, so the call is repeated for the addresses behind it. The data socket reports the
// ICMP errors of earlier datagrams (a receiver whose port was closed): such an error refuses
// the next datagram of whichever receiver comes next, so a refused datagram is tried once
// more before it counts as lost, and the error queue is read for the receivers that left.
class Fanout {
 public:
  // The addresses must outlive the sends.
  void aim(const std::vector<sockaddr_in>& addrs) {
    msgs_.resize(addrs.size());
    for (size_t i = 0; i < addrs.size(); ++i) {
      msgs_[i] = mmsghdr{};
      msgs_[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&addrs[i]);
      msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      msgs_[i].msg_hdr.msg_iov = &iov_;
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
  }

  // Whether a datagram was refused: errors may wait in the socket's error queue.
  bool send(int fd, std::span<const uint8_t> packet) {
    iov_ = iovec{const_cast<uint8_t*>(packet.data()), packet.size()};
    const size_t n = msgs_.size();
    bool refused = false;
    size_t retried = n;  // the index tried a second time, if any
    for (size_t i = 0; i < n;) {
      const int sent = ::sendmmsg(fd, msgs_.data() + i, static_cast<unsigned>(n - i), MSG_NOSIGNAL);
      i += sent > 0 ? static_cast<size_t>(sent) : 0;
      if (i >= n) break;
      refused = true;
      if (retried == i) {
        ++i;  // refused twice: lost for this receiver
      } else {
        retried = i;
      }
    }
    return refused;
  }

  // Sends no more to `to` in this call's remaining datagrams.
  void drop(const sockaddr_in& to) {
    std::erase_if(msgs_, [&](const mmsghdr& m) {
      const auto* a = static_cast<const sockaddr_in*>(m.msg_hdr.msg_name);
      return a->sin_addr.s_addr == to.sin_addr.s_addr && a->sin_port == to.sin_port;
    });
  }

 private:
  iovec iov_{};
  std::vector<mmsghdr> msgs_;
};

// The receivers whose port answered "unreachable" since the error queue was last read: a
// receiver that closed its socket (restarted, crashed) is not sent a frame's worth of
// datagrams more, nor does it hold a place until it expires.
std::vector<sockaddr_in>& closed_ports(int fd) {
  thread_local std::vector<sockaddr_in> out;
  out.clear();
  for (;;) {
    sockaddr_in to{};
    uint8_t payload[64];
    alignas(cmsghdr) uint8_t control[256];
    iovec iov{payload, sizeof payload};
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (::recvmsg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
      sock_extended_err e;
      std::memcpy(&e, CMSG_DATA(c), sizeof e);
      if (e.ee_origin == SO_EE_ORIGIN_ICMP && e.ee_type == ICMP_DEST_UNREACH && e.ee_code == ICMP_PORT_UNREACH &&
          m.msg_namelen >= sizeof to)
        out.push_back(to);
    }
  }
  return out;
}

// Forgets the receivers at `closed` not heard from since `since` (one that joined again on
// the same port after the datagram that drew the error keeps its place).
void forget_closed(SenderShared& s, const std::vector<sockaddr_in>& closed, MonoClock::time_point since) {
  std::lock_guard lock(s.receivers_mu);
  for (const auto& to : closed) {
    auto it = s.receivers.find(Peer::from(to));
    if (it == s.receivers.end() || !it->second.validated || it->second.last_seen >= since) continue;
    s.receivers.erase(it);
    s.gone.push_back(Peer::from(to));
  }
}

// One packet leaves for all receivers at most every pacing interval, so a frame of
// thousands of datagrams does not overrun the receivers' socket buffers. The clock value that
// ends one wait is the next packet's start: a second read would only add to every gap.
// The schedule starts at `due` when the frame had one (never later than now): the first
// packet still leaves at once, and the ones behind it catch up at the interval.
// `fill(i)` readies packet i; it is called for the next packet inside the wait of the one
// before it.
// `taken`: when the addresses were read.
template <class Fill>
void send_paced(SenderShared& s, const std::vector<sockaddr_in>& addrs, MonoClock::time_point taken,
                const PacketList& packets, std::chrono::nanoseconds spacing, std::optional<MonoClock::time_point> due,
                Fill&& fill) {
  if (addrs.empty() || packets.empty()) return;
  const int fd = s.data_socket.get();
  thread_local Fanout fanout;
  fanout.aim(addrs);
  fill(0);
  auto start = MonoClock::now();
  const PacketSchedule schedule(due ? std::min(*due, start) : start, spacing, s.pacing_interval);
  for (size_t i = 0; i < packets.size(); ++i) {
    if (fanout.send(fd, packets[i])) {
      const auto& closed = closed_ports(fd);
      for (const auto& to : closed) fanout.drop(to);
      if (!closed.empty()) forget_closed(s, closed, taken);
    }
    if (i + 1 < packets.size()) fill(i + 1);
    const auto until = schedule.earliest(i + 1, start);
    auto now = MonoClock::now();
    while (now < until) {
      cpu_relax();
      now = MonoClock::now();
    }
    start = now;
  }
}

void send_to_receivers(SenderShared& s, const PacketList& packets) {
  MonoClock::time_point taken;
  const auto& addrs = validated_addresses(s, &taken);
  send_paced(s, addrs, taken, packets, s.pacing_interval, std::nullopt, [](size_t) {});
}

FramePackets frame_packets(SenderShared& s, PacketList& out, uint32_t frame_no, uint64_t pts,
                           std::span<const uint8_t> frame, bool compress, uint8_t kind) {
  return FramePackets(out, FrameMeta{s.stream_id, frame_no, pts}, frame, compress, kind, wall_clock_ns(), s.fec_n);
}

void send_frame_packets(SenderShared& s, const std::vector<sockaddr_in>& addrs, MonoClock::time_point taken,
                        FramePackets& frame, const PacketList& packets, std::chrono::nanoseconds spacing,
                        std::optional<MonoClock::time_point> due) {
  send_paced(s, addrs, taken, packets, spacing, due, [&](size_t i) { frame.fill_through(i); });
}

void send_unit(SenderShared& s, uint64_t pts, std::span<const uint8_t> unit, uint8_t kind) {
  const uint32_t frame_no = s.video_frame_no.fetch_add(1);
  MonoClock::time_point taken;
  auto& addrs = validated_addresses(s, &taken);
  if (addrs.empty()) return;  // nothing would leave; the frame number has moved all the same
  const WireClass wire_class(s, unit.size(), WireClass::Keep::ForTheFrame);
  PacketList& packets = thread_packets();
  FramePackets frame = frame_packets(s, packets, frame_no, pts, unit, /*compress=*/false, kind);
  std::lock_guard wire(s.video_wire_mu);
  send_frame_packets(s, addrs, taken, frame, packets, s.pacing_interval, std::nullopt);
}

// The time a raw frame has before the next one: the stream's declared rate, or less when the
// frames come faster than that (a clip of a higher rate), told by the step of their pts.
// Called with the wire mutex held.
std::chrono::nanoseconds raw_frame_interval(SenderShared& s, uint64_t pts) {
  auto interval = s.frame_interval;
  if (s.last_raw_pts && pts > *s.last_raw_pts) {
    const std::chrono::nanoseconds step(static_cast<int64_t>(pts - *s.last_raw_pts));
    s.recent_raw_steps[s.recent_raw_step_at++ % s.recent_raw_steps.size()] = step.count();
    int64_t least = step.count();
    for (const int64_t r : s.recent_raw_steps)
      if (r > 0) least = std::min(least, r);
    s.last_raw_step_ns.store(least, std::memory_order_relaxed);
    interval = std::min(interval, step);
  }
  s.last_raw_pts = pts;
  return interval;
}

// The UDP half of a raw frame; with an epoch, nothing once the stream was closed after it.
void send_raw_udp(SenderShared& s, uint32_t frame_no, uint64_t pts, std::span<const uint8_t> frame,
                  std::optional<uint32_t> epoch, std::optional<MonoClock::time_point> due, WireClass::Keep keep,
                  bool tight = false) {
  if (s.udp_receivers.load(std::memory_order_relaxed) == 0) return;
  const WireClass wire_class(s, frame.size(), keep);
  std::lock_guard wire(s.video_wire_mu);
  if (epoch && *epoch != s.closes.load(std::memory_order_relaxed)) return;
  PacketList& packets = s.raw_packets;
  FramePackets built = frame_packets(s, packets, frame_no, pts, frame, s.compress, 0);
  s.last_raw_packets.store(static_cast<uint32_t>(packets.size()), std::memory_order_relaxed);
  const auto interval = raw_frame_interval(s, pts);  // every frame: it keeps the steps the wire load reads
  const auto spacing = tight ? s.pacing_interval : raw_frame_spacing(packets.size(), interval, s.pacing_interval);
  MonoClock::time_point taken;
  const auto& addrs = validated_addresses(s, &taken);
  send_frame_packets(s, addrs, taken, built, packets, spacing, due);
}

}  // namespace

void KvqSender::send_video(uint64_t pts, std::span<const uint8_t> frame) const {
  SenderShared& s = *shared_;
  const uint32_t frame_no = s.video_frame_no.fetch_add(1);
  if (s.shm) s.shm->write(pts, frame, kShmKindVideo);
  send_raw_udp(s, frame_no, pts, frame, std::nullopt, std::nullopt, WireClass::Keep::ForTheFrame);
}

void KvqSender::send_video_udp(uint64_t pts, std::span<const uint8_t> frame, uint32_t epoch,
                               std::optional<MonoClock::time_point> due, bool first) const {
  SenderShared& s = *shared_;
  send_raw_udp(s, s.video_frame_no.fetch_add(1), pts, frame, epoch, due, WireClass::Keep::ForTheThread, first);
}

uint32_t KvqSender::stream_epoch() const { return shared_->closes.load(); }

void KvqSender::send_video_shm(uint64_t pts, std::span<const uint8_t> frame) const {
  if (shared_->shm) shared_->shm->write(pts, frame, kShmKindVideo);
}

void KvqSender::send_encoded(uint64_t pts, std::span<const uint8_t> unit) const { send_unit(*shared_, pts, unit, 0); }

void KvqSender::send_with_kind(uint64_t pts, std::span<const uint8_t> unit, uint8_t kind) const {
  send_unit(*shared_, pts, unit, kind);
}

void KvqSender::send_audio(uint64_t pts, std::span<const float> samples) const {
  SenderShared& s = *shared_;
  const uint32_t seq = s.audio_seq.fetch_add(1);
  if (s.shm) {
    s.shm->write(pts, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(samples.data()), samples.size_bytes()),
                 kShmKindAudio);
  }
  if (s.udp_receivers.load(std::memory_order_relaxed) == 0) return;
  PacketList& packets = thread_packets();
  append_audio(packets, s.stream_id, pts, seq, samples);
  send_to_receivers(s, packets);
}

void KvqSender::close_stream() const {
  SenderShared& s = *shared_;
  PacketList& packets = thread_packets();
  const auto bye = build_bye(s.stream_id);
  std::copy(bye.begin(), bye.end(), packets.append(bye.size()));
  std::copy(s.stream_info.begin(), s.stream_info.end(), packets.append(s.stream_info.size()));
  {
    std::lock_guard wire(s.video_wire_mu);
    s.closes.fetch_add(1);
    send_to_receivers(s, packets);
  }
  if (s.shm) s.shm->mark_closed();
}

}  // namespace vorn::kvq
