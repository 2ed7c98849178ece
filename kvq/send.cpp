// The media calls: ring writes, datagram building and the paced sending to every validated
// receiver. Called from the outputs' dedicated threads; the pacing busy-waits on purpose.
#include <sys/socket.h>

#include <vector>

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

// Packets and addresses are kept per sending thread, so a frame allocates nothing once the
// buffers have grown to the largest frame.
PacketList& thread_packets() {
  thread_local PacketList list;
  list.clear();
  return list;
}

std::vector<sockaddr_in>& validated_addresses(SenderShared& s) {
  thread_local std::vector<sockaddr_in> addrs;
  addrs.clear();
  std::lock_guard lock(s.receivers_mu);
  for (const auto& [peer, e] : s.receivers)
    if (e.validated) addrs.push_back(e.data_addr.sockaddr());
  return addrs;
}

// One packet leaves for all receivers at most every pacing interval, so a frame of
// thousands of datagrams does not overrun the receivers' socket buffers. Every send error
// (a full buffer, an unreachable receiver) costs only that datagram.
void send_paced(SenderShared& s, const std::vector<sockaddr_in>& addrs, const PacketList& packets) {
  if (addrs.empty() || packets.empty()) return;
  const int fd = s.data_socket.get();
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto t0 = MonoClock::now();
    const auto p = packets[i];
    for (const auto& a : addrs)
      ::sendto(fd, p.data(), p.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    const auto until = t0 + s.pacing_interval;
    while (MonoClock::now() < until) cpu_relax();
  }
}

void send_to_receivers(SenderShared& s, const PacketList& packets) { send_paced(s, validated_addresses(s), packets); }

void build_frame(SenderShared& s, PacketList& out, uint32_t frame_no, uint64_t pts, std::span<const uint8_t> frame,
                 bool compress, uint8_t kind) {
  const FrameMeta meta{s.stream_id, frame_no, pts};
  const size_t n = append_fragments(out, meta, frame, compress, kind, wall_clock_ns());
  append_parity(out, 0, n, s.fec_n, meta);
}

void send_unit(SenderShared& s, uint64_t pts, std::span<const uint8_t> unit, uint8_t kind) {
  const uint32_t frame_no = s.video_frame_no.fetch_add(1);
  auto& addrs = validated_addresses(s);
  if (addrs.empty()) return;  // nothing would leave; the frame number has moved all the same
  PacketList& packets = thread_packets();
  build_frame(s, packets, frame_no, pts, unit, /*compress=*/false, kind);
  send_paced(s, addrs, packets);
}

}  // namespace

void KvqSender::send_video(uint64_t pts, std::span<const uint8_t> frame) const {
  SenderShared& s = *shared_;
  const uint32_t frame_no = s.video_frame_no.fetch_add(1);
  if (s.shm) s.shm->write(pts, frame, kShmKindVideo);
  if (s.udp_receivers.load(std::memory_order_relaxed) == 0) return;
  PacketList& packets = thread_packets();
  build_frame(s, packets, frame_no, pts, frame, s.compress, 0);
  send_to_receivers(s, packets);
}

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
  send_to_receivers(s, packets);
  if (s.shm) s.shm->mark_closed();
}

}  // namespace vorn::kvq
