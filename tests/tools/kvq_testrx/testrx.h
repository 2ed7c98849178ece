#pragma once
// A strict kvq receiver for tests: parsers that reject anything a well-behaved sender never
// builds, and frame reassembly with XOR recovery and LZ4. Shared by kvq-probe and test_kvq.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kvq_testrx {

struct Announce {
  uint32_t stream_id = 0;
  uint16_t ctrl_port = 0;
  std::string name;
  uint8_t audio_only = 0;
};

struct StreamInfo {
  uint32_t stream_id = 0;
  uint16_t width = 0, height = 0;
  uint32_t fps_num = 0, fps_den = 0;
  uint8_t codec = 0;
  std::vector<uint8_t> bytes;
};

struct Challenge {
  uint32_t stream_id = 0;
  uint64_t nonce = 0;
};

struct Fragment {
  uint32_t stream_id = 0;
  uint64_t pts = 0;
  uint32_t frame_no = 0;
  uint32_t total_len = 0;
  uint32_t kind_or_clen = 0;
  uint16_t frag_index = 0, frag_count = 0;
  uint8_t lz4 = 0;
  uint64_t send_time = 0;
  std::vector<uint8_t> payload;
};

struct Parity {
  uint32_t stream_id = 0;
  uint64_t pts = 0;
  uint32_t frame_no = 0;
  uint16_t data_count = 0;
  uint8_t fec_n = 0;
  uint16_t group = 0;
  std::vector<uint8_t> parity;  // 1400 bytes
};

struct Audio {
  uint32_t stream_id = 0;
  uint64_t pts = 0;
  uint32_t seq = 0;
  uint16_t frames = 0;
  uint64_t send_time = 0;
  std::vector<float> samples;
};

struct Bye {
  uint32_t stream_id = 0;
};

using Packet = std::variant<Announce, StreamInfo, Challenge, Fragment, Parity, Audio, Bye>;

// Either a packet or the reason it is not one a sender may build.
struct Parsed {
  std::optional<Packet> packet;
  std::string violation;
  bool ok() const { return packet.has_value(); }
};

Parsed parse(std::span<const uint8_t> datagram);

// A reassembled frame.
struct Frame {
  uint32_t frame_no = 0;
  uint64_t pts = 0;
  uint8_t kind = 0;
  uint8_t lz4 = 0;
  uint32_t total_len = 0;
  uint16_t frag_count = 0;
  bool recovered = false;  // at least one fragment was rebuilt from parity
  std::vector<uint8_t> bytes;
  uint64_t first_rx_ns = 0, last_rx_ns = 0;
  uint64_t min_gap_ns = 0;  // smallest gap between consecutive packets of the frame
  uint32_t packets = 0;     // data fragments and parity packets that arrived
};

struct Lost {
  uint32_t frame_no = 0;
};

struct Violation {
  std::string reason;
};

using Event = std::variant<Frame, Lost, Violation>;

// Reassembles frames by frame_no. A frame completes when every data fragment arrived, or
// when each group misses at most one fragment and its parity arrived; it is lost once a
// frame two numbers later completes or 500 ms pass. Parity that arrives for a frame already
// complete is checked against the data.
class Reassembler {
 public:
  void on_fragment(const Fragment& f, uint64_t rx_ns, std::vector<Event>& out);
  void on_parity(const Parity& p, uint64_t rx_ns, std::vector<Event>& out);
  // Declares frames lost that are older than 500 ms at `now_ns` (same clock as rx_ns).
  void expire(uint64_t now_ns, std::vector<Event>& out);

 private:
  struct Pending {
    Fragment meta;  // fields of the first fragment, payload empty
    bool have_meta = false;
    std::vector<std::optional<std::vector<uint8_t>>> frags;
    std::map<uint16_t, std::vector<uint8_t>> parity;
    uint8_t fec_n = 0;
    uint16_t data_count = 0;
    uint64_t first_rx = 0, last_rx = 0, min_gap = UINT64_MAX;
    uint32_t packets = 0;
    size_t received = 0;  // data fragments
  };
  struct Done {
    std::vector<std::vector<uint8_t>> frags;  // payloads, for checking late parity
  };

  void note_rx(Pending& p, uint64_t rx_ns);
  void try_complete(uint32_t frame_no, std::vector<Event>& out);
  void finish(uint32_t frame_no, Frame&& f, std::vector<std::vector<uint8_t>>&& payloads, std::vector<Event>& out);
  bool is_done(uint32_t frame_no) const { return done_.count(frame_no) > 0; }

  std::map<uint32_t, Pending> pending_;
  std::map<uint32_t, Done> done_;
  std::set<uint32_t> lost_;
  std::vector<uint32_t> done_order_;
};

// Cross-packet rules of one stream: one stream id, equal stream info every time, frame
// numbers that only move forward (mod 2^32), one seq per audio chunk with pts steps of
// 3,583,333 inside it.
class StreamChecker {
 public:
  // Returns a violation text, or empty.
  std::string check(const Packet& p);

 private:
  std::optional<uint32_t> stream_id_;
  std::optional<std::vector<uint8_t>> stream_info_;
  std::optional<uint32_t> last_frame_no_;
  std::optional<uint32_t> audio_seq_;
  uint64_t audio_next_pts_ = 0;
  bool audio_chunk_open_ = false;
  bool last_audio_full_ = false;
};

nlohmann::json to_json(const Packet& p);
uint64_t fnv1a64(std::span<const uint8_t> bytes);
std::string hex64(uint64_t v);

}  // namespace kvq_testrx
