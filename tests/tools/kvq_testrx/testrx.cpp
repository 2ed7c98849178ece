/*
 * Turns raw datagrams into typed packets, checks their order across the stream and rebuilds frames
 * from fragments and XOR parity. parse() keeps no state and tests each datagram against itself,
 * while StreamChecker remembers the last accepted values and compares the next packet with them.
 * In Reassembler a frame starts in pending_ and moves to done_ or lost_; each accepted fragment or
 * parity calls try_complete(), which passes a whole frame to finish(). Frames that stall are
 * closed by finish() on a newer frame or by expire(), which the caller must run regularly.
 * Findings are appended to the caller's event list in the order they arise.
 */
#include "kvq_testrx/testrx.h"

// g++ 12 reports std::variant temporaries of Event as maybe-uninitialized (a known false
// positive at -O2).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <lz4.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "kvq/proto.h"

namespace kvq_testrx {
namespace {

using vorn::kvq::get_u16;
using vorn::kvq::get_u32;
using vorn::kvq::get_u64;
using vorn::kvq::kMaxFragmentPayload;

// Half a second, counted from the first packet of a frame and not from the latest one.
constexpr uint64_t kLostAfterNs = 500'000'000;

// An empty packet together with a reason marks failure.
Parsed bad(std::string why) { return Parsed{std::nullopt, std::move(why)}; }

// Does no bounds check of its own: callers must have tested the datagram's size so that from + n
// stays inside it.
bool zeros(std::span<const uint8_t> d, size_t from, size_t n) {
  for (size_t i = from; i < from + n; ++i)
    if (d[i] != 0) return false;
  return true;
}

// The shared header field holds the compressed length for an LZ4 frame and the kind for a plain
// one, so only a plain frame's body is total_len bytes long.
size_t body_len(const Fragment& f) { return f.lz4 ? f.kind_or_clen : f.total_len; }

}  // namespace

uint64_t fnv1a64(std::span<const uint8_t> bytes) { return vorn::kvq::fnv1a64(bytes); }
std::string hex64(uint64_t v) { return fmt::format("{:016x}", v); }

Parsed parse(std::span<const uint8_t> d) {
  // Covers the header reads that follow. Each case then tests its own length before it touches
  // anything past byte 11.
  if (d.size() < 12) return bad(fmt::format("datagram of {} bytes is shorter than a header", d.size()));
  if (d[0] != 'K' || d[1] != 'V' || d[2] != 'Q') return bad("bad magic");
  if (d[3] != 1) return bad(fmt::format("version {}", d[3]));
  if (d[5] != 4) return bad(fmt::format("header byte 5 is {}", d[5]));
  if (get_u16(&d[6]) != 0) return bad(fmt::format("flags {:#x}", get_u16(&d[6])));
  const uint32_t sid = get_u32(&d[8]);
  const uint8_t type = d[4];
  switch (type) {
    case 1: {
      if (d.size() != 79) return bad(fmt::format("announce of {} bytes", d.size()));
      auto name = d.subspan(14, 64);
      auto z = std::find(name.begin(), name.end(), 0);
      if (z == name.end()) return bad("announce name has no zero byte");
      // The field is 64 bytes and must hold a terminator, so a name has at most 63. For "cam" the
      // zero is at index 3 and the remaining 61 bytes are tested.
      if (!zeros(d, 14 + static_cast<size_t>(z - name.begin()), static_cast<size_t>(name.end() - z)))
        return bad("announce name field not zero after the name");
      if (d[78] > 1) return bad("announce audio_only not 0/1");
      return Parsed{Announce{sid, get_u16(&d[12]), std::string(name.begin(), z), d[78]}, {}};
    }
    case 3: {
      if (d.size() != 32) return bad(fmt::format("stream info of {} bytes", d.size()));
      if (d[24] != 1 || d[25] != 1 || get_u16(&d[26]) != 48000 || d[28] != 2 || get_u16(&d[30]) != 0)
        return bad("stream info fixed fields");
      if (d[29] > 2) return bad(fmt::format("stream info codec {}", d[29]));
      // Keeps the whole datagram as well, so later stream infos can be compared byte for byte.
      StreamInfo s{sid, get_u16(&d[12]), get_u16(&d[14]), get_u32(&d[16]), get_u32(&d[20]), d[29],
                   std::vector<uint8_t>(d.begin(), d.end())};
      return Parsed{s, {}};
    }
    case 4: {
      if (d.size() != 20) return bad(fmt::format("challenge of {} bytes", d.size()));
      uint64_t nonce = get_u64(&d[12]);
      if (nonce == 0) return bad("challenge nonce 0");
      return Parsed{Challenge{sid, nonce}, {}};
    }
    case 16: {
      // Equality is refused too: a fragment must carry at least one byte after its 48-byte header.
      if (d.size() <= 48) return bad(fmt::format("fragment of {} bytes", d.size()));
      if (d.size() - 48 > kMaxFragmentPayload) return bad(fmt::format("fragment payload {}", d.size() - 48));
      Fragment f;
      f.stream_id = sid;
      f.pts = get_u64(&d[12]);
      f.frame_no = get_u32(&d[20]);
      f.total_len = get_u32(&d[24]);
      f.kind_or_clen = get_u32(&d[28]);
      f.frag_index = get_u16(&d[32]);
      f.frag_count = get_u16(&d[34]);
      f.lz4 = d[36];
      f.send_time = get_u64(&d[40]);
      if (f.frag_index >= f.frag_count)
        return bad(fmt::format("frag_index {} >= frag_count {}", f.frag_index, f.frag_count));
      if (f.lz4 > 1) return bad(fmt::format("lz4 byte {}", f.lz4));
      if (!zeros(d, 37, 3)) return bad("fragment bytes 37-39 not zero");
      // A plain frame's kind is narrowed to one byte in try_complete(), so a larger value would be
      // cut there.
      if (!f.lz4 && f.kind_or_clen > 255) return bad("kind above 255");
      const size_t body = body_len(f);
      // Rounds up: with a payload limit P, a body of 2P + 1 bytes needs 3 fragments. A body of 0
      // gives 0, which cannot equal a frag_count that passed the index check above.
      if (f.frag_count != (body + kMaxFragmentPayload - 1) / kMaxFragmentPayload)
        return bad(fmt::format("frag_count {} for a body of {}", f.frag_count, body));
      // Fragments before the last must be full and the last holds the rest, 1 byte for a body of
      // 2P + 1. The reassembler relies on this to know the length of a fragment it never received.
      const size_t want = f.frag_index + 1u < f.frag_count ? kMaxFragmentPayload
                                                           : body - kMaxFragmentPayload * (f.frag_count - 1u);
      if (d.size() - 48 != want) return bad(fmt::format("fragment {} payload {} != {}", f.frag_index, d.size() - 48, want));
      f.payload.assign(d.begin() + 48, d.end());
      return Parsed{std::move(f), {}};
    }
    case 18: {
      if (d.size() != 1432) return bad(fmt::format("parity of {} bytes", d.size()));
      Parity p;
      p.stream_id = sid;
      p.pts = get_u64(&d[12]);
      p.frame_no = get_u32(&d[20]);
      p.data_count = get_u16(&d[24]);
      p.fec_n = d[26];
      p.group = get_u16(&d[28]);
      if (d[27] != 0 || get_u16(&d[30]) != 0) return bad("parity zero bytes");
      // Has to come before the group check, which divides by fec_n.
      if (p.fec_n < 2) return bad(fmt::format("parity with fec_n {}", p.fec_n));
      if (p.data_count == 0) return bad("parity with data_count 0");
      // Rounds up to the number of groups: 10 fragments in groups of 4 make 3 groups, so 0 to 2
      // are valid.
      if (p.group >= (p.data_count + p.fec_n - 1) / p.fec_n)
        return bad(fmt::format("parity group {} out of range", p.group));
      p.parity.assign(d.begin() + 32, d.end());
      return Parsed{std::move(p), {}};
    }
    case 17: {
      if (d.size() < 36 || (d.size() - 36) % 4 != 0) return bad(fmt::format("audio of {} bytes", d.size()));
      const size_t m = (d.size() - 36) / 4;
      if (m == 0 || m > 344) return bad(fmt::format("audio packet of {} floats", m));
      Audio a;
      a.stream_id = sid;
      a.pts = get_u64(&d[12]);
      a.seq = get_u32(&d[20]);
      a.frames = get_u16(&d[24]);
      // The header counts sample frames of two floats each, so 344 floats must be announced as
      // 172.
      if (a.frames != m / 2) return bad(fmt::format("audio frames {} for {} floats", a.frames, m));
      if (d[26] != 2) return bad("audio channels not 2");
      if (d[27] != 0) return bad("audio byte 27 not zero");
      a.send_time = get_u64(&d[28]);
      a.samples.resize(m);
      // Copied rather than cast, since the receive buffer gives no promise of float alignment.
      std::memcpy(a.samples.data(), &d[36], 4 * m);
      return Parsed{std::move(a), {}};
    }
    case 255:
      if (d.size() != 12) return bad(fmt::format("bye of {} bytes", d.size()));
      return Parsed{Bye{sid}, {}};
    default:
      // Types 2 and 32, which a receiver sends itself, end up here too.
      return bad(fmt::format("packet type {} is not one a sender sends", type));
  }
}

// Tracks arrival times over fragments and parity alike. A packet stamped earlier than the latest
// one changes neither the gap nor last_rx: times 100, 130, 120 leave a gap of 30 and a last time
// of 130.
void Reassembler::note_rx(Pending& p, uint64_t rx_ns) {
  if (p.packets == 0) {
    p.first_rx = rx_ns;
  } else if (rx_ns >= p.last_rx) {
    p.min_gap = std::min(p.min_gap, rx_ns - p.last_rx);
  }
  p.last_rx = std::max(p.last_rx, rx_ns);
  p.packets++;
}

void Reassembler::on_fragment(const Fragment& f, uint64_t rx_ns, std::vector<Event>& out) {
  // A closed frame must not be opened again, or the lookup below would create a fresh entry that
  // the late fragment alone could not fill.
  if (is_done(f.frame_no) || lost_.count(f.frame_no)) {
    out.push_back(Violation{fmt::format("fragment {} of frame {} after the frame was finished", f.frag_index, f.frame_no)});
    return;
  }
  Pending& p = pending_[f.frame_no];
  // The first fragment sets the header values that later fragments of the frame must repeat. The
  // entry may already exist without them if parity came first.
  if (!p.have_meta) {
    p.meta = f;
    p.meta.payload.clear();
    p.have_meta = true;
    p.frags.resize(f.frag_count);
  } else if (f.pts != p.meta.pts || f.total_len != p.meta.total_len || f.kind_or_clen != p.meta.kind_or_clen ||
             f.send_time != p.meta.send_time || f.frag_count != p.meta.frag_count || f.lz4 != p.meta.lz4) {
    out.push_back(Violation{fmt::format("fragment {} of frame {} disagrees with its frame", f.frag_index, f.frame_no)});
    return;
  }
  // Parity that arrived earlier has already stated how many fragments the frame has; 0 means none
  // has come yet.
  if (p.data_count && p.data_count != f.frag_count) {
    out.push_back(Violation{fmt::format("frame {}: parity data_count {} != frag_count {}", f.frame_no, p.data_count,
                                        f.frag_count)});
    return;
  }
  // The index is in range: parse() made sure that frag_index is below frag_count, and the checks
  // above tie frag_count to the size of this vector.
  if (p.frags[f.frag_index]) {
    out.push_back(Violation{fmt::format("duplicate fragment {} of frame {}", f.frag_index, f.frame_no)});
    return;
  }
  // Placed after the checks, so that a rejected or duplicate fragment affects neither the timing
  // nor the packet count.
  note_rx(p, rx_ns);
  p.frags[f.frag_index] = f.payload;
  p.received++;
  try_complete(f.frame_no, out);
}

void Reassembler::on_parity(const Parity& par, uint64_t rx_ns, std::vector<Event>& out) {
  // Parity for a frame already given up is ignored without a report, unlike a late fragment.
  if (lost_.count(par.frame_no)) return;
  if (auto d = done_.find(par.frame_no); d != done_.end()) {
    // Late parity of a complete frame: it must be the XOR of the frame's payloads.
    const auto& frags = d->second.frags;
    if (par.data_count != frags.size()) {
      out.push_back(Violation{fmt::format("frame {}: parity data_count {} != {}", par.frame_no, par.data_count, frags.size())});
      return;
    }
    std::vector<uint8_t> x(kMaxFragmentPayload, 0);
    // Group 2 of size 4 in a frame of 10 fragments covers 8 and 9. The buffer starts as zeros, so
    // a short last payload counts as padded with zeros.
    for (size_t i = size_t(par.group) * par.fec_n; i < std::min(frags.size(), size_t(par.group + 1) * par.fec_n); ++i)
      for (size_t b = 0; b < frags[i].size(); ++b) x[b] ^= frags[i][b];
    if (x != par.parity) out.push_back(Violation{fmt::format("frame {}: parity of group {} is wrong", par.frame_no, par.group)});
    return;
  }
  Pending& p = pending_[par.frame_no];
  // Zero in data_count or fec_n means that no parity has set it yet, and the header values count
  // only once a fragment has come. Agreement on data_count here lets try_complete() use the group
  // numbers without a range check.
  if ((p.data_count && p.data_count != par.data_count) || (p.fec_n && p.fec_n != par.fec_n) ||
      (p.have_meta && (p.meta.frag_count != par.data_count || p.meta.pts != par.pts))) {
    out.push_back(Violation{fmt::format("frame {}: parity disagrees with its frame", par.frame_no)});
    return;
  }
  if (p.parity.count(par.group)) {
    out.push_back(Violation{fmt::format("duplicate parity {} of frame {}", par.group, par.frame_no)});
    return;
  }
  p.data_count = par.data_count;
  p.fec_n = par.fec_n;
  note_rx(p, rx_ns);
  p.parity[par.group] = par.parity;
  try_complete(par.frame_no, out);
}

// Runs after each accepted packet and returns quietly while anything needed is still absent. The
// frame is built only when each group is whole or lacks one fragment that its parity can restore.
void Reassembler::try_complete(uint32_t frame_no, std::vector<Event>& out) {
  Pending& p = pending_[frame_no];
  if (!p.have_meta) return;  // only parity so far: the body length is unknown
  const size_t count = p.frags.size();
  // Each missing fragment needs a parity packet of its own, so fewer packets than fragments can
  // never be enough. With 8 fragments, 7 of them plus 1 parity pass this test, and the loop below
  // decides.
  if (p.received + p.parity.size() < count) return;  // cannot be complete yet
  const size_t body = body_len(p.meta);
  bool recovered = false;
  std::vector<std::vector<uint8_t>> payloads(count);
  // Without parity the entire frame is one group, and any gap in it makes the loop return.
  const size_t g = p.fec_n ? p.fec_n : count;
  for (size_t start = 0; start < count; start += g) {
    const size_t end = std::min(start + g, count);
    size_t missing = 0, which = 0;
    for (size_t i = start; i < end; ++i)
      if (!p.frags[i]) {
        ++missing;
        which = i;
      }
    if (missing == 0) continue;
    // One XOR block can restore one fragment and no more.
    if (missing > 1 || !p.fec_n) return;
    auto par = p.parity.find(static_cast<uint16_t>(start / g));
    if (par == p.parity.end()) return;
    // Parity is the XOR of the group, so removing the fragments that are present leaves the absent
    // one: for a^b^c, XOR with a and c gives b.
    std::vector<uint8_t> x = par->second;
    for (size_t i = start; i < end; ++i)
      if (i != which)
        for (size_t b = 0; b < p.frags[i]->size(); ++b) x[b] ^= (*p.frags[i])[b];
    // Only the last fragment may be short. With 3 fragments and a body of 2P + 10 bytes, a rebuilt
    // fragment 2 is 10 bytes long and the rest of the block is padding.
    const size_t len = which + 1 < count ? kMaxFragmentPayload : body - kMaxFragmentPayload * (count - 1);
    // Padding beyond a short last fragment must XOR to zero.
    for (size_t b = len; b < x.size(); ++b)
      if (x[b] != 0) {
        out.push_back(Violation{fmt::format("frame {}: parity padding of group {} not zero", frame_no, start / g)});
        return;
      }
    x.resize(len);
    payloads[which] = std::move(x);
    recovered = true;
  }
  // Parity that came in for groups with nothing missing is verified like late parity.
  for (auto& [grp, bytes] : p.parity) {
    size_t start = size_t(grp) * g, end = std::min(start + g, count);
    bool full = true;
    for (size_t i = start; i < end; ++i) full = full && p.frags[i].has_value();
    // Where a fragment was rebuilt from this parity, comparing the two would prove nothing, so
    // only groups received in full are checked.
    if (!full) continue;
    std::vector<uint8_t> x(kMaxFragmentPayload, 0);
    for (size_t i = start; i < end; ++i)
      for (size_t b = 0; b < p.frags[i]->size(); ++b) x[b] ^= (*p.frags[i])[b];
    if (x != bytes) out.push_back(Violation{fmt::format("frame {}: parity of group {} is wrong", frame_no, grp)});
  }
  Frame f;
  f.frame_no = frame_no;
  f.pts = p.meta.pts;
  f.lz4 = p.meta.lz4;
  // For a compressed frame the field held a length, so the kind is unknown and reported as 0.
  f.kind = p.meta.lz4 ? 0 : static_cast<uint8_t>(p.meta.kind_or_clen);
  f.total_len = p.meta.total_len;
  f.frag_count = p.meta.frag_count;
  f.recovered = recovered;
  f.first_rx_ns = p.first_rx;
  f.last_rx_ns = p.last_rx;
  // UINT64_MAX means that no gap was measured, as with a frame of a single packet.
  f.min_gap_ns = p.min_gap == UINT64_MAX ? 0 : p.min_gap;
  f.packets = p.packets;
  std::vector<uint8_t> joined;
  joined.reserve(body);
  for (size_t i = 0; i < count; ++i) {
    // payloads holds only the rebuilt fragments up to this point; the received ones fill the other
    // places.
    if (!payloads[i].empty() || !p.frags[i]) continue;
    payloads[i] = *p.frags[i];
  }
  for (auto& pl : payloads) joined.insert(joined.end(), pl.begin(), pl.end());
  if (joined.size() != body) {
    out.push_back(Violation{fmt::format("frame {}: body {} bytes, expected {}", frame_no, joined.size(), body)});
    // This ends the life of the entry p refers to, so nothing after it may use p. Putting the
    // number in lost_ keeps later packets from opening the frame again.
    pending_.erase(frame_no);
    lost_.insert(frame_no);
    return;
  }
  if (f.lz4) {
    f.bytes.resize(f.total_len);
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(joined.data()), reinterpret_cast<char*>(f.bytes.data()),
                                static_cast<int>(joined.size()), static_cast<int>(f.total_len));
    // LZ4 returns a negative number for a malformed block and the byte count otherwise, so this
    // catches broken data as well as output that is too short.
    if (n != static_cast<int>(f.total_len)) {
      out.push_back(Violation{fmt::format("frame {}: LZ4 block gave {} bytes, expected {}", frame_no, n, f.total_len)});
      pending_.erase(frame_no);
      lost_.insert(frame_no);
      return;
    }
    // Compression that saves nothing is reported, but the frame is still delivered.
    if (joined.size() >= f.total_len) out.push_back(Violation{fmt::format("frame {}: LZ4 block not shorter", frame_no)});
  } else {
    f.bytes = std::move(joined);
  }
  finish(frame_no, std::move(f), std::move(payloads), out);
}

// Takes over the frame and its payloads, files them as done and closes older frames that were
// overtaken.
void Reassembler::finish(uint32_t frame_no, Frame&& f, std::vector<std::vector<uint8_t>>&& payloads,
                         std::vector<Event>& out) {
  pending_.erase(frame_no);
  // The separate payloads are kept, not the joined body, because parity arriving later is checked
  // fragment by fragment.
  done_[frame_no] = Done{std::move(payloads)};
  done_order_.push_back(frame_no);
  // Bounds the memory: the ninth finished frame pushes out the payloads of the one that finished
  // first.
  if (done_order_.size() > 8) {
    done_.erase(done_order_.front());
    done_order_.erase(done_order_.begin());
  }
  out.push_back(std::move(f));
  // Frames two or more numbers older that are still open are lost.
  for (auto it = pending_.begin(); it != pending_.end();) {
    // The signed difference survives wraparound: frame 1 against an open 0xFFFFFFFF gives 2, which
    // is lost. When frame 5 completes, 3 is given up while 4 may still finish.
    if (static_cast<int32_t>(frame_no - it->first) >= 2) {
      out.push_back(Lost{it->first});
      lost_.insert(it->first);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

void Reassembler::expire(uint64_t now_ns, std::vector<Event>& out) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    // The second test protects the unsigned subtraction: if the wall clock is behind first_rx, the
    // difference would wrap to a huge value and the frame would be dropped at once.
    if (it->second.packets && now_ns > it->second.first_rx && now_ns - it->second.first_rx >= kLostAfterNs) {
      out.push_back(Lost{it->first});
      lost_.insert(it->first);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

// Returns an empty string for a packet that fits. On a breach it returns before storing the
// offending value, so the next packet is compared with the last accepted one. The first packet
// fixes the stream id.
std::string StreamChecker::check(const Packet& p) {
  uint32_t sid = std::visit([](const auto& x) { return x.stream_id; }, p);
  if (stream_id_ && *stream_id_ != sid) return fmt::format("stream id {:#010x} after {:#010x}", sid, *stream_id_);
  stream_id_ = sid;
  if (auto* s = std::get_if<StreamInfo>(&p)) {
    if (stream_info_ && *stream_info_ != s->bytes) return "stream info changed";
    stream_info_ = s->bytes;
  }
  auto frame_order = [&](uint32_t no) -> std::string {
    // Repeats are allowed, since a frame spans many packets. The signed difference lets 0 follow
    // 0xFFFFFFFF as one step forward.
    if (last_frame_no_ && no != *last_frame_no_ && static_cast<int32_t>(no - *last_frame_no_) < 0)
      return fmt::format("frame_no {} after {}", no, *last_frame_no_);
    if (!last_frame_no_ || static_cast<int32_t>(no - *last_frame_no_) > 0) last_frame_no_ = no;
    return {};
  };
  if (auto* f = std::get_if<Fragment>(&p)) return frame_order(f->frame_no);
  // Parity shares the frame counter with fragments, so parity for an older frame is out of order
  // too.
  if (auto* par = std::get_if<Parity>(&p)) return frame_order(par->frame_no);
  if (auto* a = std::get_if<Audio>(&p)) {
    if (audio_seq_ && a->seq == *audio_seq_) {
      // Packets of one chunk share a seq, and a packet below the full size ends the chunk, so the
      // same seq may not follow it.
      if (!last_audio_full_) return fmt::format("audio seq {} continues after a short packet", a->seq);
      // Within a chunk each packet must start exactly one fixed step after the one before; a new
      // seq may start at any pts.
      if (a->pts != audio_next_pts_) return fmt::format("audio seq {} pts {} != {}", a->seq, a->pts, audio_next_pts_);
    } else if (audio_seq_ && static_cast<int32_t>(a->seq - *audio_seq_) < 0) {
      return fmt::format("audio seq {} after {}", a->seq, *audio_seq_);
    }
    audio_seq_ = a->seq;
    audio_next_pts_ = a->pts + vorn::kvq::kAudioPacketPtsStep;
    last_audio_full_ = a->samples.size() == vorn::kvq::kMaxAudioFloats;
  }
  return {};
}

// Writes a packet's main fields for the records. Payloads, samples and parity bytes are left out.
nlohmann::json to_json(const Packet& p) {
  using nlohmann::json;
  return std::visit(
      [](const auto& x) -> json {
        using T = std::decay_t<decltype(x)>;
        json j;
        j["stream_id"] = fmt::format("0x{:08x}", x.stream_id);
        if constexpr (std::is_same_v<T, Announce>) {
          j["type"] = "announce";
          j["name"] = x.name;
          j["ctrl_port"] = x.ctrl_port;
          j["audio_only"] = x.audio_only;
        } else if constexpr (std::is_same_v<T, StreamInfo>) {
          j["type"] = "stream_info";
          j["width"] = x.width;
          j["height"] = x.height;
          j["fps_num"] = x.fps_num;
          j["fps_den"] = x.fps_den;
          j["codec"] = x.codec;
          j["size"] = x.bytes.size();
        } else if constexpr (std::is_same_v<T, Challenge>) {
          j["type"] = "challenge";
          // Sent as text because many JSON readers hold numbers as doubles and lose precision
          // above 2^53.
          j["nonce"] = hex64(x.nonce);
          j["size"] = 20;
        } else if constexpr (std::is_same_v<T, Fragment>) {
          j["type"] = "fragment";
          j["frame_no"] = x.frame_no;
          j["frag_index"] = x.frag_index;
          j["frag_count"] = x.frag_count;
        } else if constexpr (std::is_same_v<T, Parity>) {
          j["type"] = "parity";
          j["frame_no"] = x.frame_no;
          j["group"] = x.group;
        } else if constexpr (std::is_same_v<T, Audio>) {
          j["type"] = "audio_packet";
          j["seq"] = x.seq;
          j["pts"] = x.pts;
          j["floats"] = x.samples.size();
        } else {
          // The last branch takes whatever has no branch of its own, so a packet type added to the
          // variant needs one above or it is written as a bye.
          j["type"] = "bye";
          j["size"] = 12;
        }
        return j;
      },
      p);
}

}  // namespace kvq_testrx
