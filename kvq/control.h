#pragma once
// The receiver conversation of a sender's control thread, apart from its sockets and
// clocks so that tests can drive it with their own times and addresses.
#include <array>
#include <functional>
#include <optional>
#include <map>
#include <span>
#include <vector>

#include "kvq/sender_state.h"

namespace vorn::kvq::detail {

inline constexpr size_t kReceiverCap = 16;  // validated UDP receivers
// Validated UDP receivers from one source address: one host opening many sockets must not
// take the output from the others.
inline constexpr size_t kReceiversPerAddress = 4;
// Peers that joined but have not returned their nonce yet. A real receiver answers within a
// round trip, so the table is small and a silent entry goes soon; a full table makes room for
// a newcomer by dropping the entry that joined first, so spoofed joins, however often
// repeated, never lock a receiver out: at worst it answers its next challenge.
inline constexpr size_t kPendingCap = 16;
inline constexpr std::chrono::seconds kPendingExpiry{2};
inline constexpr size_t kShmReceiverCap = 16;
inline constexpr size_t kNoticeCap = 256;
// Notices of one receiver that reach the operator: at most one in this time. The rest are
// counted, and the count is logged once the receiver's next notice may pass again.
inline constexpr std::chrono::seconds kNoticeInterval{1};
inline constexpr size_t kControlReadSize = 512;

struct NoticeWindow {
  MonoClock::time_point passed;  // when its last notice was let through
  size_t held_back = 0;          // dropped since then
};

struct ShmReceiverEntry {
  MonoClock::time_point last_seen;
  uint32_t latency_us = 0;
};

// A datagram the control socket must send back to a peer.
struct ControlReply {
  Peer to;
  std::vector<uint8_t> bytes;
};

// A fresh non-zero nonce from the system's random source.
uint64_t draw_nonce();

// Invalid UTF-8 sequences become U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::span<const uint8_t> bytes);

class ControlLogic {
 public:
  ControlLogic(SenderShared& shared, std::array<uint8_t, kStreamInfoSize> stream_info,
               std::chrono::nanoseconds expiry, std::function<uint64_t()> nonce = draw_nonce);

  // The addresses shared-memory receivers may register from: 127.0.0.0/8 always, and the
  // host's own interface addresses as last listed.
  void set_local_addresses(Ipv4List addrs) { local_ = std::move(addrs); }

  // One control datagram (already cut to 512 bytes) from `peer`; replies due go to `out`.
  void handle(const Peer& peer, std::span<const uint8_t> d, MonoClock::time_point now, uint64_t wall_ns,
              std::vector<ControlReply>& out);
  void expire(MonoClock::time_point now);
  void publish();

  const std::map<Peer, ShmReceiverEntry>& shm_receivers() const { return shm_; }

 private:
  bool is_local(const Peer& p) const;
  void on_shm_join(const Peer& peer, MonoClock::time_point now);
  void on_udp_join(const Peer& peer, std::span<const uint8_t> d, bool is_join, MonoClock::time_point now,
                   std::vector<ControlReply>& out);
  // With the receivers mutex held: a pending entry for a new peer, or none when the
  // validated receivers fill every slot.
  std::optional<uint64_t> admit_pending(const Peer& peer, MonoClock::time_point now);
  size_t validated_count() const;  // with the receivers mutex held
  size_t validated_from(in_addr_t addr) const;  // with the receivers mutex held
  // Whether a validated place is free for `peer`: under the cap, and under its address's
  // share. Warns (once a cycle) when not.
  bool has_room_for(const Peer& peer);
  void warn_cap(const Peer& peer);
  void warn_address_cap(const Peer& peer);
  void on_notice(const Peer& peer, std::span<const uint8_t> d, MonoClock::time_point now);
  // Whether this receiver's notice may reach the operator now; counts it when not.
  bool notice_passes(const Peer& peer, MonoClock::time_point now);
  void report_held_back(const Peer& peer, NoticeWindow& w);
  void on_echo(const Peer& peer, std::span<const uint8_t> d, uint64_t wall_ns);

  SenderShared& shared_;
  std::array<uint8_t, kStreamInfoSize> stream_info_;
  std::chrono::nanoseconds expiry_;
  std::chrono::nanoseconds pending_expiry_;
  // Refusals are logged once per cycle (the first one, by address) and counted meanwhile:
  // a flood of joins must not become a flood of log lines.
  bool cap_logged_ = false;
  bool address_cap_logged_ = false;
  size_t displaced_ = 0;
  std::function<uint64_t()> nonce_;
  std::map<Peer, ShmReceiverEntry> shm_;  // the control thread's alone
  std::map<Peer, NoticeWindow> notice_windows_;  // also
  Ipv4List local_;
};

}  // namespace vorn::kvq::detail
