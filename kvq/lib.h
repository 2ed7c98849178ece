#pragma once
// The kvq media link, sender side: one KvqSender is one live stream that announces itself by
// multicast, admits receivers over its control socket and carries frames and sound to them
// as paced UDP datagrams and, for raw streams, through a shared-memory ring.
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kvq/codec.h"
#include "kvq/log.h"

namespace vorn::kvq {

struct KvqSenderConfig {
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps_num = 30;
  uint32_t fps_den = 1;
  bool compress = false;    // LZ4 for raw video frames on UDP
  bool audio_only = false;
  uint8_t codec = 0;        // the wire byte of a Codec; anything but raw means no ring
  uint8_t fec_n = 0;        // parity group size; below 2 means no parity
};

// The one error creation can return: a text such as "bind ctrl socket: Too many open files".
class KvqError {
 public:
  explicit KvqError(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  // `KvqError("…")` with quotes, backslashes and control bytes escaped.
  std::string debug() const;

 private:
  std::string text_;
};

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(KvqError error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const KvqError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, KvqError> v_;
};

// One entry of the published receiver list.
struct ReceiverStatus {
  std::optional<std::string> addr;  // "a.b.c.d:port"; none for a shared-memory receiver
  bool has_latency = false;
  uint32_t latency_ms = 0;
  uint8_t link = 0;  // how it is reached: 0 UDP, 1 shared memory
  bool operator==(const ReceiverStatus&) const = default;
};

inline constexpr uint8_t kLinkUdp = 0;
inline constexpr uint8_t kLinkShm = 1;

// An IPv4 address of this host in network byte order.
using Ipv4List = std::vector<in_addr_t>;

// Timings and the environment the sender works in. Production uses the defaults; tests
// shorten times or fake the interface list.
struct KvqTuning {
  sockaddr_in announce_target = default_announce_target();
  // Every IPv4 address of the host's interfaces (loopback and link-local included); nullopt
  // when the list cannot be read.
  std::function<std::optional<Ipv4List>()> list_interfaces = host_ipv4_addresses;
  std::chrono::nanoseconds cycle = std::chrono::milliseconds(250);
  std::chrono::nanoseconds receiver_expiry = std::chrono::seconds(10);
  std::chrono::nanoseconds pacing_interval = std::chrono::nanoseconds(13'400);

  static sockaddr_in default_announce_target();
  static std::optional<Ipv4List> host_ipv4_addresses();
};

// What a raw frame costs on the wire beside the time there is for it.
struct RawWireLoad {
  size_t packets = 0;  // of the last raw frame sent over UDP; 0: none sent yet
  std::chrono::nanoseconds pacing_interval{0};
  // Between the last two raw frames sent over UDP, by their pts; else the declared rate's.
  std::chrono::nanoseconds frame_interval{0};
  uint8_t fec_n = 0;
  bool compress = false;
};

namespace detail {
struct SenderShared;
}

class KvqSender {
 public:
  static Result<KvqSender> create(const KvqSenderConfig& config);
  static Result<KvqSender> create(const KvqSenderConfig& config, const KvqTuning& tuning);

  // Ends the control thread after its next announce; it closes the control socket then.
  void stop_control() const;

  // Media calls; none fails: what cannot be sent is lost.
  void send_video(uint64_t pts, std::span<const uint8_t> frame) const;
  void send_video_shm(uint64_t pts, std::span<const uint8_t> frame) const;
  // The UDP half of send_video, for a frame whose ring write was made at its deadline by
  // another thread. A frame of a stream closed since `epoch` (see stream_epoch) is not sent:
  // it would reach the receivers after the bye. With `due` (the frame's deadline) its packets
  // keep the schedule they would have had from that moment: the time the hand-over took is
  // taken back by the frame's slack like a stalled send, so the frame ends when it was due.
  // Call it from a thread that only sends: where the system allows it, the thread runs in the
  // real-time class from its first frame on (the others return to their class after each frame).
  // `first`: the first picture of a clip, which the audience is waiting for: its packets
  // leave at the pacing interval, without the slack a running clip's frames have.
  void send_video_udp(uint64_t pts, std::span<const uint8_t> frame, uint32_t epoch,
                      std::optional<std::chrono::steady_clock::time_point> due = std::nullopt,
                      bool first = false) const;
  // Advances with every close_stream.
  uint32_t stream_epoch() const;
  void send_encoded(uint64_t pts, std::span<const uint8_t> unit) const;
  void send_with_kind(uint64_t pts, std::span<const uint8_t> unit, uint8_t kind) const;
  void send_audio(uint64_t pts, std::span<const float> samples) const;
  // Bye and the stream info to every validated receiver; the ring is marked closed.
  void close_stream() const;

  void shm_mark_open() const;
  void shm_heartbeat() const;

  // Published by the control thread once per cycle.
  uint32_t udp_receivers() const;
  uint32_t shm_receivers() const;
  uint32_t udp_max_latency_us() const;
  uint32_t shm_max_latency_us() const;
  std::vector<ReceiverStatus> receiver_status() const;
  // Takes the receivers' notices in arrival order, leaving the list empty.
  std::vector<std::string> take_notices() const;

  RawWireLoad raw_wire_load() const;

  bool shm_present() const;
  uint32_t stream_id() const;
  uint16_t data_port() const;
  uint16_t ctrl_port() const;

 private:
  explicit KvqSender(std::shared_ptr<detail::SenderShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::SenderShared> shared_;
};

// Unlinks every shared-memory region and semaphore this process created. Registered as an
// atexit handler; a program that leaves by _exit calls it first.
void shm_exit_cleanup();

}  // namespace vorn::kvq
