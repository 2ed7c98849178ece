/*
 * Sets up a sender and gives callers its published state. create opens the ring for raw streams,
 * binds the data and control sockets, fills SenderShared and only then starts the control thread,
 * which from then on updates the receiver counts, latencies and status. The methods here read that
 * state through atomics or under a short lock; the values fixed in create are read without one.
 */
#include "kvq/lib.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "kvq/sender_state.h"

namespace vorn::kvq {
namespace {

// Mixes the clock's sub-second nanoseconds, which stay below 1,000,000,000 and fit 32 bits, with
// the process id. A pid of 0x1234 contributes 0x12340000 and 0x12. A clock before the epoch leaves
// only the pid.
uint32_t make_stream_id() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  uint32_t nanos = 0;
  if (since.count() >= 0) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    nanos = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  }
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  return nanos ^ (pid << 16) ^ (pid >> 8);
}

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

// The loop takes unsigned bytes, so those from 0x80 up are not mistaken for control bytes and
// UTF-8 text passes unchanged; byte 0x01 becomes \x01.
std::string KvqError::debug() const {
  std::string out = "KvqError(\"";
  for (unsigned char c : text_) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\")";
  return out;
}

Result<KvqSender> KvqSender::create(const KvqSenderConfig& config) { return create(config, KvqTuning{}); }

Result<KvqSender> KvqSender::create(const KvqSenderConfig& config, const KvqTuning& tuning) {
  auto shared = std::make_shared<detail::SenderShared>();
  shared->stream_id = make_stream_id();

  // Only raw streams get a ring, and failing to open one is not an error: the sender goes on over
  // UDP and shm_present tells the difference.
  if (config.codec == wire(Codec::Raw)) {
    shared->shm = ShmRegion::open(
        ShmParams{config.name, config.width, config.height, config.fps_num, config.fps_den, config.audio_only});
    if (shared->shm) logger()->info("[KVQ] SHM transport ready for '{}'", config.name);
  }
  shared->shm_present = shared->shm != nullptr;

  int data = bind_any_udp(/*nonblocking=*/true);
  // The bind helper returns a negated errno on failure, hence the sign change for the text.
  if (data < 0) return KvqError("bind data socket: " + errno_text(-data));
  shared->data_socket = Fd(data);
  // ICMP errors of sent datagrams (a receiver's closed port) come back on the socket's error
  // queue; without this they are thrown away and a gone receiver is sent to until it expires.
  const int on = 1;
  ::setsockopt(data, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  int data_port = local_port(data);
  if (data_port < 0) return KvqError("data local_addr: " + errno_text(-data_port));

  int ctrl_fd = bind_any_udp(/*nonblocking=*/false);
  if (ctrl_fd < 0) return KvqError("bind ctrl socket: " + errno_text(-ctrl_fd));
  Fd ctrl(ctrl_fd);
  int ctrl_port = local_port(ctrl_fd);
  if (ctrl_port < 0) return KvqError("ctrl local_addr: " + errno_text(-ctrl_port));
  timeval tv{};
  tv.tv_usec = 250'000;
  ::setsockopt(ctrl_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  shared->stream_info = build_stream_info(shared->stream_id, config.width, config.height, config.fps_num,
                                          config.fps_den, config.codec);
  shared->data_port = static_cast<uint16_t>(data_port);
  shared->ctrl_port = static_cast<uint16_t>(ctrl_port);
  shared->compress = config.compress;
  shared->fec_n = config.fec_n;
  shared->pacing_interval = tuning.pacing_interval;
  // A missing rate leaves the default interval and avoids a division by zero. 30000/1001 gives
  // 1,000,000,000 * 1001 / 30000 = 33,366,666 ns, computed in 64 bits because the product exceeds
  // 32.
  if (config.fps_num > 0 && config.fps_den > 0)
    shared->frame_interval = std::chrono::nanoseconds(int64_t{1'000'000'000} * config.fps_den / config.fps_num);

  auto announce = build_announce(shared->stream_id, shared->ctrl_port, config.name, config.audio_only);
  // The fields set above must be in place by now: the thread's object copies the stream info when
  // it is built, and the announce carries the bound control port.
  detail::start_control_thread(std::move(ctrl), announce, shared, tuning);

  logger()->info("[KVQ] sender '{}' ready at {}x{}, data_port={}, ctrl_port={}, stream_id=0x{:08x}", config.name,
                 config.width, config.height, shared->data_port, shared->ctrl_port, shared->stream_id);
  return KvqSender(std::move(shared));
}

void KvqSender::stop_control() const { shared_->running.store(false); }

uint32_t KvqSender::udp_receivers() const { return shared_->udp_receivers.load(std::memory_order_relaxed); }
uint32_t KvqSender::shm_receivers() const { return shared_->shm_receivers.load(std::memory_order_relaxed); }
uint32_t KvqSender::udp_max_latency_us() const { return shared_->udp_max_latency_us.load(std::memory_order_relaxed); }
uint32_t KvqSender::shm_max_latency_us() const { return shared_->shm_max_latency_us.load(std::memory_order_relaxed); }

std::vector<ReceiverStatus> KvqSender::receiver_status() const {
  std::lock_guard lock(shared_->status_mu);
  return shared_->status;
}

std::vector<std::string> KvqSender::take_notices() const {
  std::lock_guard lock(shared_->notices_mu);
  // Emptied under the same lock, so a notice is handed out once and one arriving meanwhile waits
  // for the next call.
  return std::exchange(shared_->notices, {});
}

void KvqSender::shm_mark_open() const {
  if (shared_->shm) shared_->shm->mark_open();
}

void KvqSender::shm_heartbeat() const {
  if (shared_->shm) shared_->shm->heartbeat();
}

RawWireLoad KvqSender::raw_wire_load() const {
  const auto& s = *shared_;
  // The measured step wins once it is positive; before that the declared rate stands in, so 30/1
  // gives 33,333,333 ns.
  const int64_t step = s.last_raw_step_ns.load(std::memory_order_relaxed);
  return RawWireLoad{.packets = s.last_raw_packets.load(std::memory_order_relaxed),
                     .pacing_interval = s.pacing_interval,
                     .frame_interval = step > 0 ? std::chrono::nanoseconds(step) : s.frame_interval,
                     .fec_n = s.fec_n,
                     .compress = s.compress};
}

bool KvqSender::shm_present() const { return shared_->shm_present; }
uint32_t KvqSender::stream_id() const { return shared_->stream_id; }
uint16_t KvqSender::data_port() const { return shared_->data_port; }
uint16_t KvqSender::ctrl_port() const { return shared_->ctrl_port; }

}  // namespace vorn::kvq
