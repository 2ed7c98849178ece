#pragma once
// The kvq datagrams, byte for byte. Receivers outside this program rely on every offset
// here; all integers are little-endian.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vorn::kvq {

inline constexpr uint8_t kProtocolVersion = 1;
inline constexpr uint8_t kHeaderFixedByte = 4;
inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kAnnounceSize = 79;
inline constexpr size_t kAnnounceNameField = 64;
inline constexpr size_t kStreamInfoSize = 32;
inline constexpr size_t kChallengeSize = 20;
inline constexpr size_t kByeSize = kHeaderSize;
inline constexpr size_t kFragmentHeaderSize = 48;
inline constexpr size_t kMaxFragmentPayload = 1400;
inline constexpr size_t kParitySize = 32 + kMaxFragmentPayload;  // 1432
inline constexpr size_t kAudioHeaderSize = 36;
inline constexpr size_t kMaxAudioFloats = 344;
inline constexpr uint64_t kAudioPacketPtsStep = 3'583'333;  // 172 stereo frames at 48 kHz
inline constexpr size_t kMaxDatagram = kFragmentHeaderSize + kMaxFragmentPayload;  // 1448
inline constexpr uint16_t kSampleRate = 48000;
inline constexpr uint8_t kChannels = 2;
inline constexpr uint16_t kFlagShmReceiver = 0x0001;

inline constexpr const char* kAnnounceGroup = "239.255.77.43";
inline constexpr uint16_t kAnnouncePort = 9878;

enum class KvqPacketType : uint8_t {
  Announce = 1,
  Join = 2,
  StreamInfo = 3,
  Challenge = 4,
  DataFragment = 16,
  Audio = 17,
  FecParity = 18,
  Keepalive = 32,
  Notice = 49,
  LatencyEcho = 50,
  Bye = 255,
};

// Little-endian field access on raw datagram bytes.
inline void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get_u32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Wall clock in ns since the Unix epoch; 0 when the clock reads earlier than the epoch.
uint64_t wall_clock_ns();

// True when `d` starts with "KVQ" and version 1 and is at least a header long.
bool has_valid_header(std::span<const uint8_t> d);

void write_header(uint8_t* out, KvqPacketType type, uint32_t stream_id);

std::array<uint8_t, kStreamInfoSize> build_stream_info(uint32_t stream_id, uint32_t width, uint32_t height,
                                                       uint32_t fps_num, uint32_t fps_den, uint8_t codec);
// The name's first min(length, 63) bytes, cut at byte 63 even inside a UTF-8 sequence.
std::array<uint8_t, kAnnounceSize> build_announce(uint32_t stream_id, uint16_t ctrl_port, std::string_view name,
                                                  bool audio_only);
std::array<uint8_t, kChallengeSize> build_challenge(uint32_t stream_id, uint64_t nonce);
std::array<uint8_t, kByeSize> build_bye(uint32_t stream_id);

// Datagrams of one media call. Each packet has a
// fixed slot of kMaxDatagram bytes in one buffer, so a reused list allocates nothing once
// it has grown to the largest frame.
class PacketList {
 public:
  void clear() { lens_.clear(); }
  void reserve(size_t packets);
  size_t size() const { return lens_.size(); }
  bool empty() const { return lens_.empty(); }
  std::span<const uint8_t> operator[](size_t i) const { return {storage_.data() + i * kMaxDatagram, lens_[i]}; }
  // A slot for one more packet of `len` bytes (len <= kMaxDatagram). Its bytes are stale:
  // the builder writes every one of them. Invalidates earlier slot pointers when it grows.
  uint8_t* append(size_t len);
  // The bytes of packet `i`, to write a packet after its slot was laid out.
  uint8_t* slot(size_t i) { return storage_.data() + i * kMaxDatagram; }

 private:
  std::vector<uint8_t> storage_;
  std::vector<uint16_t> lens_;
};

struct FrameMeta {
  uint32_t stream_id = 0;
  uint32_t frame_no = 0;
  uint64_t pts = 0;
};

// Appends the data fragments of one frame or access unit in frag_index order and returns
// how many were added (0 for an empty frame). With `compress`, the frame travels as one LZ4
// block when that block is strictly shorter than the frame.
size_t append_fragments(PacketList& out, const FrameMeta& meta, std::span<const uint8_t> frame, bool compress,
                        uint8_t kind, uint64_t send_time);

// Appends one XOR parity packet per group of `fec_n` data fragments, for the `count`
// fragments that start at `first` in `list`. Nothing for fec_n < 2 or no fragments.
size_t append_parity(PacketList& list, size_t first, size_t count, uint8_t fec_n, const FrameMeta& meta);

// The datagrams of one frame or access unit, the same as append_fragments followed by
// append_parity into a fresh list, laid out at once and written one packet at a time: a
// sender writes the next packet while it waits out the interval of the one it sent, so
// building a 1080p frame (about a millisecond) costs no time on the wire. With `compress`,
// the LZ4 block is made up front, in the sending thread's scratch room; the frame (and
// that room) must outlive the writing.
class FramePackets {
 public:
  FramePackets(PacketList& out, const FrameMeta& meta, std::span<const uint8_t> frame, bool compress, uint8_t kind,
               uint64_t send_time, uint8_t fec_n);
  size_t size() const { return out_.size(); }
  // Writes every packet up to `index` not written yet; a parity packet asks for them all.
  void fill_through(size_t index);

 private:
  PacketList& out_;
  FrameMeta meta_;
  size_t frame_size_;
  uint8_t kind_;
  uint64_t send_time_;
  uint8_t fec_n_;
  std::span<const uint8_t> body_;
  bool lz4_ = false;
  size_t count_ = 0;
  size_t written_ = 0;
};

// Appends the audio packets of one chunk: 344 floats each, the last holding the rest;
// packet i carries pts + i x 3,583,333 and its own send time from `wall_clock`.
size_t append_audio(PacketList& out, uint32_t stream_id, uint64_t pts, uint32_t seq, std::span<const float> samples,
                    uint64_t (*wall_clock)() = wall_clock_ns);

// 64-bit FNV-1a.
uint64_t fnv1a64(std::span<const uint8_t> bytes);
inline uint64_t fnv1a64(std::string_view s) {
  return fnv1a64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace vorn::kvq
