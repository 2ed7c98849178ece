#pragma once
// The state a sender's handle, its media calls and its control thread share.
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kvq/lib.h"
#include "kvq/net.h"
#include "kvq/proto.h"
#include "kvq/shm.h"

namespace vorn::kvq::detail {

using MonoClock = std::chrono::steady_clock;

struct ReceiverEntry {
  MonoClock::time_point last_seen;
  Peer data_addr;
  uint64_t nonce = 0;
  uint32_t latency_us = 0;  // smoothed; 0 = not measured yet
  bool validated = false;
  MonoClock::time_point joined;  // its first join: pending entries give way in this order
};

// Each mutex guards only the field below it; no two are ever held together, and none but
// `video_wire_mu` is held across a send or a wait.
struct SenderShared {
  std::array<uint8_t, kStreamInfoSize> stream_info{};

  std::mutex receivers_mu;
  std::map<Peer, ReceiverEntry> receivers;  // UDP receivers, pending and validated
  // Also under receivers_mu: validated receivers the media calls forgot because their port
  // was closed, for the control thread to log.
  std::vector<Peer> gone;

  std::mutex status_mu;
  std::vector<ReceiverStatus> status;

  std::mutex notices_mu;
  std::vector<std::string> notices;

  // The ring (raw streams only), set at creation; it carries its own ring mutex. Freed
  // with the shared state, which closes and removes it.
  std::unique_ptr<ShmRegion> shm;

  Fd data_socket;
  uint32_t stream_id = 0;
  uint16_t data_port = 0;
  uint16_t ctrl_port = 0;

  std::atomic<uint32_t> video_frame_no{0};
  std::atomic<uint32_t> audio_seq{0};

  // Held across the paced sending of one frame or access unit and across the bye, so a bye
  // always follows the last datagram of the frame before it. `closes` counts the byes; it
  // changes only with the mutex held.
  std::mutex video_wire_mu;
  std::atomic<uint32_t> closes{0};
  std::optional<uint64_t> last_raw_pts;  // also under video_wire_mu
  // What the last raw frame took on the wire, read without the mutex (raw_wire_load).
  std::atomic<uint32_t> last_raw_packets{0};
  // The smallest pts step of the last few raw frames: the frames a busy send thread had to
  // skip make single steps of two or three intervals, which are not the clip's rate.
  std::atomic<int64_t> last_raw_step_ns{0};
  std::array<int64_t, 16> recent_raw_steps{};  // under video_wire_mu
  size_t recent_raw_step_at = 0;               // under video_wire_mu
  // The datagrams of the raw frame being sent, also under video_wire_mu. Kept from frame to
  // frame and from clip to clip: each clip has a send thread of its own, and a list of its
  // own grew to a frame's size anew on each clip's first frame (14 ms at 720p, the frame
  // then ending late).
  PacketList raw_packets;

  // Written by the control thread once per cycle, read without a lock.
  std::atomic<uint32_t> udp_receivers{0};
  std::atomic<uint32_t> shm_receivers{0};
  std::atomic<uint32_t> udp_max_latency_us{0};
  std::atomic<uint32_t> shm_max_latency_us{0};

  bool compress = false;
  uint8_t fec_n = 0;
  bool shm_present = false;
  std::atomic<bool> running{true};
  std::chrono::nanoseconds pacing_interval{13'400};
  std::chrono::nanoseconds frame_interval{33'333'333};  // of the declared rate
};

// Starts the detached control thread; throws std::system_error when it cannot start.
void start_control_thread(Fd ctrl_socket, std::array<uint8_t, kAnnounceSize> announce,
                          std::shared_ptr<SenderShared> shared, const KvqTuning& tuning);

}  // namespace vorn::kvq::detail
