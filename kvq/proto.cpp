/*
 * Builds the protocol's datagrams: small control packets as fixed arrays, media packets in the
 * slots of a PacketList. A frame is first reduced to a body, raw or LZ4, then cut into fragments,
 * and groups of fragments are XORed into parity packets. This happens either at once, through
 * append_fragments and then append_parity, or step by step through FramePackets, which lays out
 * all slots first and fills them in order. Both routes share the same header writers and size
 * arithmetic, so their packets agree. Slots hold stale bytes, so each builder must write the full
 * length it appends.
 */
#include "kvq/proto.h"

#include <lz4.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

namespace vorn::kvq {
namespace {

// The wire wants little-endian floats, so a little-endian host copies the samples whole and others
// convert them one by one.
void put_floats(uint8_t* out, std::span<const float> v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, v.data(), v.size() * sizeof(float));
  } else {
    for (size_t i = 0; i < v.size(); ++i) put_u32(out + 4 * i, std::bit_cast<uint32_t>(v[i]));
  }
}

// XOR of `n` bytes of `src` into `dst`, eight at a time where it can.
void xor_into(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    // Copying through memcpy avoids alignment and aliasing trouble. Byte order does not matter,
    // since both words are loaded and stored the same way.
    std::memcpy(&a, dst + i, 8);
    std::memcpy(&b, src + i, 8);
    a ^= b;
    std::memcpy(dst + i, &a, 8);
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}

// Scratch room for one compressed frame per sending thread: a sender's hot path should
// not allocate per frame.
std::vector<uint8_t>& lz4_scratch() {
  // A thread's next compressed frame overwrites this buffer, so a body pointing into it is good
  // only until then.
  thread_local std::vector<uint8_t> buf;
  return buf;
}

}  // namespace

uint64_t wall_clock_ns() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

bool has_valid_header(std::span<const uint8_t> d) {
  // The length is tested first, so a short datagram is never indexed. The packet type is not
  // checked here.
  return d.size() >= kHeaderSize && d[0] == 'K' && d[1] == 'V' && d[2] == 'Q' && d[3] == kProtocolVersion;
}

// Fills exactly the first 12 bytes, which is why the builders put their own fields from offset 12
// on.
void write_header(uint8_t* out, KvqPacketType type, uint32_t stream_id) {
  out[0] = 'K';
  out[1] = 'V';
  out[2] = 'Q';
  out[3] = kProtocolVersion;
  out[4] = static_cast<uint8_t>(type);
  out[5] = kHeaderFixedByte;
  put_u16(out + 6, 0);
  put_u32(out + 8, stream_id);
}

std::array<uint8_t, kStreamInfoSize> build_stream_info(uint32_t stream_id, uint32_t width, uint32_t height,
                                                       uint32_t fps_num, uint32_t fps_den, uint8_t codec) {
  std::array<uint8_t, kStreamInfoSize> p{};
  write_header(p.data(), KvqPacketType::StreamInfo, stream_id);
  put_u16(p.data() + 12, static_cast<uint16_t>(width));
  put_u16(p.data() + 14, static_cast<uint16_t>(height));
  put_u32(p.data() + 16, fps_num);
  put_u32(p.data() + 20, fps_den);
  p[24] = 1;
  p[25] = 1;
  put_u16(p.data() + 26, kSampleRate);
  p[28] = kChannels;
  p[29] = codec;
  put_u16(p.data() + 30, 0);
  return p;
}

std::array<uint8_t, kAnnounceSize> build_announce(uint32_t stream_id, uint16_t ctrl_port, std::string_view name,
                                                  bool audio_only) {
  std::array<uint8_t, kAnnounceSize> p{};
  write_header(p.data(), KvqPacketType::Announce, stream_id);
  put_u16(p.data() + 12, ctrl_port);
  // At most 63 bytes go into the 64-byte field of a zeroed array, so a zero always ends the name.
  // The field covers offsets 14 to 77, and the flag follows at 78.
  size_t n = std::min(name.size(), kAnnounceNameField - 1);
  std::memcpy(p.data() + 14, name.data(), n);
  p[78] = audio_only ? 1 : 0;
  return p;
}

std::array<uint8_t, kChallengeSize> build_challenge(uint32_t stream_id, uint64_t nonce) {
  std::array<uint8_t, kChallengeSize> p{};
  write_header(p.data(), KvqPacketType::Challenge, stream_id);
  put_u64(p.data() + 12, nonce);
  return p;
}

std::array<uint8_t, kByeSize> build_bye(uint32_t stream_id) {
  std::array<uint8_t, kByeSize> p{};
  write_header(p.data(), KvqPacketType::Bye, stream_id);
  return p;
}

void PacketList::reserve(size_t packets) {
  // Makes room without changing the number of packets. Growing the storage moves it, so slot
  // pointers taken earlier become invalid.
  if (storage_.size() < packets * kMaxDatagram) storage_.resize(packets * kMaxDatagram);
  lens_.reserve(packets);
}

uint8_t* PacketList::append(size_t len) {
  size_t i = lens_.size();
  if (storage_.size() < (i + 1) * kMaxDatagram) storage_.resize(std::max((i + 1) * kMaxDatagram, storage_.size() * 2));
  lens_.push_back(static_cast<uint16_t>(len));
  return storage_.data() + i * kMaxDatagram;
}

namespace {

// The body a frame travels as: the frame itself, or its LZ4 block when `compress` is on and
// the block is strictly shorter.
struct FrameBody {
  // A view only: it points at the caller's frame or at the thread's LZ4 scratch.
  std::span<const uint8_t> bytes;
  bool lz4 = false;
};

FrameBody frame_body(std::span<const uint8_t> frame, bool compress) {
  // One byte cannot get shorter, and LZ4 takes its sizes as int, so frames outside this range
  // travel raw.
  if (compress && frame.size() > 1 && frame.size() <= static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    // A capacity one short of the frame makes LZ4 give up as soon as the block would not
    // be strictly shorter, instead of compressing the whole frame for nothing.
    auto& scratch = lz4_scratch();
    if (scratch.size() < frame.size() - 1) scratch.resize(frame.size() - 1);
    int n = LZ4_compress_default(reinterpret_cast<const char*>(frame.data()), reinterpret_cast<char*>(scratch.data()),
                                 static_cast<int>(frame.size()), static_cast<int>(frame.size() - 1));
    // LZ4 returns 0 when the block does not fit the capacity; the frame is then sent as it is.
    if (n > 0 && static_cast<size_t>(n) < frame.size()) return {{scratch.data(), static_cast<size_t>(n)}, true};
  }
  return {frame, false};
}

size_t fragment_count(size_t body_bytes) { return (body_bytes + kMaxFragmentPayload - 1) / kMaxFragmentPayload; }

// Every fragment is full except perhaps the last: a body of 3000 bytes gives 1400, 1400 and 200.
// `i` must be below fragment_count, or the subtraction wraps around.
size_t fragment_payload(size_t body_bytes, size_t i) {
  return std::min(kMaxFragmentPayload, body_bytes - i * kMaxFragmentPayload);
}

void write_fragment(uint8_t* p, const FrameMeta& meta, size_t frame_size, const FrameBody& body, uint8_t kind,
                    uint64_t send_time, size_t i, size_t count) {
  const size_t off = i * kMaxFragmentPayload;
  const size_t n = fragment_payload(body.bytes.size(), i);
  write_header(p, KvqPacketType::DataFragment, meta.stream_id);
  put_u64(p + 12, meta.pts);
  put_u32(p + 20, meta.frame_no);
  put_u32(p + 24, static_cast<uint32_t>(frame_size));
  // This field has two meanings, told apart by byte 36: the compressed length for an LZ4 body,
  // otherwise the kind. The field before it holds the uncompressed frame size in both cases.
  put_u32(p + 28, body.lz4 ? static_cast<uint32_t>(body.bytes.size()) : kind);
  put_u16(p + 32, static_cast<uint16_t>(i));
  put_u16(p + 34, static_cast<uint16_t>(count));
  p[36] = body.lz4 ? 1 : 0;
  p[37] = p[38] = p[39] = 0;
  put_u64(p + 40, send_time);
  std::memcpy(p + kFragmentHeaderSize, body.bytes.data() + off, n);
}

void write_parity_header(uint8_t* p, const FrameMeta& meta, size_t count, uint8_t fec_n, size_t group) {
  write_header(p, KvqPacketType::FecParity, meta.stream_id);
  put_u64(p + 12, meta.pts);
  put_u32(p + 20, meta.frame_no);
  put_u16(p + 24, static_cast<uint16_t>(count));
  p[26] = fec_n;
  p[27] = 0;
  put_u16(p + 28, static_cast<uint16_t>(group));
  put_u16(p + 30, 0);
}

// Rounds up, so a last group may be short: 5 fragments with fec_n 2 make 3 groups, the third
// holding one fragment.
size_t parity_groups(size_t count, uint8_t fec_n) { return fec_n < 2 ? 0 : (count + fec_n - 1) / fec_n; }

}  // namespace

size_t append_fragments(PacketList& out, const FrameMeta& meta, std::span<const uint8_t> frame, bool compress,
                        uint8_t kind, uint64_t send_time) {
  if (frame.empty()) return 0;
  const FrameBody body = frame_body(frame, compress);
  const size_t count = fragment_count(body.bytes.size());
  out.reserve(out.size() + count);
  for (size_t i = 0; i < count; ++i)
    write_fragment(out.append(kFragmentHeaderSize + fragment_payload(body.bytes.size(), i)), meta, frame.size(), body,
                   kind, send_time, i, count);
  return count;
}

size_t append_parity(PacketList& list, size_t first, size_t count, uint8_t fec_n, const FrameMeta& meta) {
  if (count == 0) return 0;
  const size_t groups = parity_groups(count, fec_n);
  // Reserving for all groups keeps the storage in place while the loop appends.
  list.reserve(list.size() + groups);
  for (size_t g = 0; g < groups; ++g) {
    uint8_t* p = list.append(kParitySize);
    write_parity_header(p, meta, count, fec_n, g);
    uint8_t* parity = p + 32;
    // XOR needs a zero start, and the slot is stale. It also makes a short last fragment count as
    // padded with zeros to 1400 bytes.
    std::memset(parity, 0, kMaxFragmentPayload);
    const size_t end = std::min((g + 1) * fec_n, count);
    for (size_t i = g * fec_n; i < end; ++i) {
      auto frag = list[first + i];
      xor_into(parity, frag.data() + kFragmentHeaderSize, frag.size() - kFragmentHeaderSize);
    }
  }
  return groups;
}

// Fixes the length of every packet and writes the parity headers, but no fragment yet. The list
// must not be cleared or appended to until the filling is done, because fill_through finds packets
// by slot number.
FramePackets::FramePackets(PacketList& out, const FrameMeta& meta, std::span<const uint8_t> frame, bool compress,
                           uint8_t kind, uint64_t send_time, uint8_t fec_n)
    : out_(out), meta_(meta), frame_size_(frame.size()), kind_(kind), send_time_(send_time), fec_n_(fec_n) {
  out_.clear();
  if (frame.empty()) return;
  const FrameBody body = frame_body(frame, compress);
  body_ = body.bytes;
  lz4_ = body.lz4;
  count_ = fragment_count(body_.size());
  const size_t groups = parity_groups(count_, fec_n_);
  out_.reserve(count_ + groups);
  // Fragments take slots 0 to count_ - 1 and parity packet g takes slot count_ + g.
  for (size_t i = 0; i < count_; ++i) out_.append(kFragmentHeaderSize + fragment_payload(body_.size(), i));
  for (size_t g = 0; g < groups; ++g) write_parity_header(out_.append(kParitySize), meta_, count_, fec_n_, g);
}

void FramePackets::fill_through(size_t index) {
  // With 5 fragments and fec_n 2, slots 5 to 7 are parity; asking for 6 gives min(7, 5) = 5, so
  // all fragments are written.
  const size_t end = std::min(index + 1, count_);  // a parity packet asks for every fragment
  const FrameBody body{body_, lz4_};
  for (; written_ < end; ++written_) {
    const size_t i = written_;
    uint8_t* p = out_.slot(i);
    write_fragment(p, meta_, frame_size_, body, kind_, send_time_, i, count_);
    if (fec_n_ < 2) continue;
    // Fragment 3 of 5 with fec_n 2 belongs to group 1, whose parity is in slot 5 + 1 = 6; the
    // payload starts after the 32-byte header.
    uint8_t* parity = out_.slot(count_ + i / fec_n_) + 32;
    const size_t n = fragment_payload(body_.size(), i);
    // The first fragment of a group replaces the stale parity bytes and clears the tail, which
    // saves a separate zeroing. This relies on fragments being written in ascending order, which
    // written_ ensures.
    if (i % fec_n_ == 0) {
      std::memcpy(parity, p + kFragmentHeaderSize, n);
      std::memset(parity + n, 0, kMaxFragmentPayload - n);
    } else {
      xor_into(parity, p + kFragmentHeaderSize, n);
    }
  }
}

size_t append_audio(PacketList& out, uint32_t stream_id, uint64_t pts, uint32_t seq, std::span<const float> samples,
                    uint64_t (*wall_clock)()) {
  // 1000 floats make 3 packets of 344, 344 and 312; no samples make none.
  const size_t count = (samples.size() + kMaxAudioFloats - 1) / kMaxAudioFloats;
  out.reserve(out.size() + count);
  for (size_t i = 0; i < count; ++i) {
    auto part = samples.subspan(i * kMaxAudioFloats, std::min(kMaxAudioFloats, samples.size() - i * kMaxAudioFloats));
    uint8_t* p = out.append(kAudioHeaderSize + 4 * part.size());
    write_header(p, KvqPacketType::Audio, stream_id);
    put_u64(p + 12, pts + i * kAudioPacketPtsStep);
    // All packets of one chunk carry the same sequence number; their pts tells them apart.
    put_u32(p + 20, seq);
    // Counts samples per channel: 344 interleaved floats are 172.
    put_u16(p + 24, static_cast<uint16_t>(part.size() / 2));
    p[26] = kChannels;
    p[27] = 0;
    put_u64(p + 28, wall_clock());
    put_floats(p + kAudioHeaderSize, part);
  }
  return count;
}

uint64_t fnv1a64(std::span<const uint8_t> bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint8_t b : bytes) {
    // FNV-1a mixes the byte in before multiplying, and the product wraps modulo 2^64. Empty input
    // returns the starting value.
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace vorn::kvq
