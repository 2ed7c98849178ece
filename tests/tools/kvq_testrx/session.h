#pragma once
// One receiver's conversation with a kvq sender: join, prove the nonce, keep alive, echo
// latency, send a notice, and (for recv) take in and check every data packet.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "kvq_testrx/testrx.h"

namespace kvq_testrx {

enum class Validate { ByJoin, ByKeepalive, BadToken, Never };

struct DropSpec {
  enum class Kind { None, FragEvery, OnePerGroup, ParityAll } kind = Kind::None;
  uint16_t frag = 0;  // FragEvery: the frag_index dropped in every frame
  static DropSpec parse(const std::string& s);
};

struct SessionOptions {
  uint16_t ctrl_port = 0;
  std::string bind_ip = "127.0.0.1";  // the receiver's own address (any of 127.0.0.0/8 on loopback)
  Validate validate = Validate::ByJoin;
  bool shm = false;  // flags bit 0: a shared-memory reader
  int keepalive_ms = 1000;
  int rejoin_ms = 400;  // ByKeepalive: the join with the token follows this long after
  std::optional<uint32_t> echo_age_us;
  std::optional<std::string> notice;
  bool reassemble = false;
  DropSpec drop;
  uint8_t fec = 4;  // group size assumed by OnePerGroup
  int rcvbuf = 0;
  std::string dump_path;
  bool print_packets = false;  // every data packet as a record (noisy)
  // Drain the socket and sleep a millisecond when it is empty, instead of sleeping in poll.
  // On loopback a receiver woken for every datagram makes the sender's own system call pay
  // for the wake-up, a cost a receiver on another host never puts on the sender; the kernel
  // receive times stay exact either way.
  bool batched = false;
};

class Session {
 public:
  using Emit = std::function<void(const nlohmann::json&)>;
  using Fail = std::function<void(const std::string&, nlohmann::json)>;
  Session(SessionOptions opts, Emit emit, Fail violation);
  ~Session();

  // Runs the conversation until `deadline_mono` or until `done` holds.
  void run(uint64_t deadline_mono, const std::function<bool(const Session&)>& done);

  uint16_t local_port() const;
  size_t frames() const { return frames_; }
  size_t audio_chunks() const { return audio_chunks_; }
  size_t challenges() const { return challenges_; }
  size_t stream_infos() const { return stream_infos_; }
  size_t data_packets() const { return data_packets_.load(); }
  bool bye_seen() const { return bye_then_info_; }
  nlohmann::json summary() const;

 private:
  void send_control(uint8_t type, std::optional<uint64_t> token);
  void send_echo(uint64_t wall_t);
  void send_notice(const std::string& text);
  void on_datagram(const uint8_t* d, size_t n, const sockaddr_in& from, uint64_t rx_wall);
  void on_control(const Packet& p, uint16_t from_port);
  void on_data(const Packet& p, uint64_t rx_wall);
  void flush_audio();
  bool dropped(const Packet& p) const;
  void handle_events();

  SessionOptions o_;
  Emit emit_;
  Fail violation_;
  int fd_ = -1;
  sockaddr_in ctrl_{};
  std::optional<uint64_t> nonce_;
  bool validated_ = false;  // a stream info came, so the token was accepted
  bool sent_token_ = false;
  bool proved_ = false;  // the right token went out: data may come from now on
  uint64_t token_sent_at_ = 0;
  bool rejoined_ = false;
  bool notice_sent_ = false;
  uint64_t next_keepalive_ = 0;
  std::optional<uint16_t> data_port_;
  bool expect_info_after_bye_ = false;
  bool bye_then_info_ = false;

  StreamChecker checker_;
  Reassembler reasm_;
  std::vector<Event> events_;
  std::FILE* dump_ = nullptr;
  std::optional<Audio> audio_acc_;
  size_t audio_packets_ = 0;
  uint64_t audio_first_rx_ = 0;

  size_t frames_ = 0, audio_chunks_ = 0, challenges_ = 0, stream_infos_ = 0, lost_ = 0,
         recovered_ = 0;
  // Read by tests from another thread while the session runs.
  std::atomic<size_t> data_packets_{0};
  std::optional<StreamInfo> info_;
  std::optional<std::pair<uint32_t, uint16_t>> last_frag_;
};

// Whether an NV12 frame of width x height is black (every Y 16, every U/V 128).
bool is_black_nv12(const std::vector<uint8_t>& f, uint32_t width, uint32_t height);

}  // namespace kvq_testrx
