/*
 * Plays one receiver against a sender over a single UDP socket. run() sends the join, then loops
 * over its timers and drains the socket into on_datagram(), which parses and checks each datagram
 * and splits the flow by source port: the control port leads to the handshake, other ports to
 * on_data(). Fragments and parity go on to the reassembler, whose results gather in events_ until
 * handle_events() reports them, while audio packets are joined here into chunks. Breaches of the
 * protocol go to the violation callback and the session carries on.
 */
#include "kvq_testrx/session.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "kvq/proto.h"
#include "kvq_testrx/cli.h"

// g++ 12 reports std::variant temporaries as maybe-uninitialized (a known false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace kvq_testrx {

using nlohmann::json;
namespace kvq = vorn::kvq;

DropSpec DropSpec::parse(const std::string& s) {
  DropSpec d;
  if (s.empty()) return d;
  if (s == "one-per-group") {
    d.kind = Kind::OnePerGroup;
  } else if (s == "parity-all") {
    d.kind = Kind::ParityAll;
  } else if (s.rfind("frag=", 0) == 0 && s.find("@every") != std::string::npos) {
    d.kind = Kind::FragEvery;
    // stoi stops at the first non-digit, so "frag=3@every" leaves "3@every" after the cut and
    // yields 3.
    d.frag = static_cast<uint16_t>(std::stoi(s.substr(5)));
  } else {
    throw std::runtime_error("unknown --drop " + s);
  }
  return d;
}

bool is_black_nv12(const std::vector<uint8_t>& f, uint32_t w, uint32_t h) {
  // NV12 holds a full-size luma plane and a half-size chroma plane: 4x2 is 8 + 4 = 12 bytes, of
  // which the first 8 must be 16 and the last 4 must be 128.
  if (f.size() != size_t{w} * h * 3 / 2) return false;
  const size_t y = size_t{w} * h;
  for (size_t i = 0; i < f.size(); ++i)
    if (f[i] != (i < y ? 16 : 128)) return false;
  return true;
}

Session::Session(SessionOptions opts, Emit emit, Fail violation)
    : o_(std::move(opts)), emit_(std::move(emit)), violation_(std::move(violation)) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  // Asks the kernel to stamp each datagram on arrival. run() reads the stamp from the control
  // data, so time spent waiting in the socket queue does not count as receive time.
  setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  if (o_.rcvbuf > 0) {
    // The FORCE variant may exceed the system limit but needs the CAP_NET_ADMIN capability;
    // without it the plain option applies, capped by that limit.
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &o_.rcvbuf, sizeof o_.rcvbuf) != 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &o_.rcvbuf, sizeof o_.rcvbuf);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, o_.bind_ip.c_str(), &sa.sin_addr) != 1) throw std::runtime_error("bad address " + o_.bind_ip);
  // sin_port is still zero, so the kernel picks a free port, which local_port() reads back.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind");
  ctrl_.sin_family = AF_INET;
  ctrl_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ctrl_.sin_port = htons(o_.ctrl_port);
  if (!o_.dump_path.empty()) {
    // Append mode keeps what an earlier run wrote. Frames follow each other with no separator.
    dump_ = std::fopen(o_.dump_path.c_str(), "ab");
    if (!dump_) throw std::runtime_error("open " + o_.dump_path);
  }
}

Session::~Session() {
  if (dump_) std::fclose(dump_);
  if (fd_ >= 0) close(fd_);
}

uint16_t Session::local_port() const {
  sockaddr_in sa{};
  socklen_t l = sizeof sa;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &l);
  return ntohs(sa.sin_port);
}

void Session::send_control(uint8_t type, std::optional<uint64_t> token) {
  uint8_t d[20];
  kvq::write_header(d, static_cast<kvq::KvqPacketType>(type), 0);
  kvq::put_u16(d + 6, o_.shm ? kvq::kFlagShmReceiver : 0);
  // The bare packet is just the 12-byte header; a token adds 8 bytes and makes it 20.
  size_t n = 12;
  if (token) {
    kvq::put_u64(d + 12, *token);
    n = 20;
  }
  sendto(fd_, d, n, 0, reinterpret_cast<sockaddr*>(&ctrl_), sizeof ctrl_);
  // Set when the right token leaves, not when it is answered, because data may arrive before the
  // stream info does. The altered token of BadToken never matches, and a shared-memory receiver
  // stays unproved.
  if (token && nonce_ && *token == *nonce_ && !o_.shm) proved_ = true;
  emit_(json{{"type", "sent"},
             {"what", type == 2 ? "join" : "keepalive"},
             {"token", token ? hex64(*token) : ""},
             {"shm", o_.shm},
             {"mono_ns", mono_ns()}});
}

void Session::send_echo(uint64_t wall_t) {
  uint8_t d[20];
  kvq::write_header(d, kvq::KvqPacketType::LatencyEcho, 0);
  kvq::put_u64(d + 12, wall_t);
  sendto(fd_, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&ctrl_), sizeof ctrl_);
}

void Session::send_notice(const std::string& text) {
  // The length travels in the single byte 12, so longer text is cut: 300 characters become a
  // datagram of 13 + 255 = 268 bytes.
  std::vector<uint8_t> d(13 + std::min<size_t>(text.size(), 255));
  kvq::write_header(d.data(), kvq::KvqPacketType::Notice, 0);
  d[12] = static_cast<uint8_t>(d.size() - 13);
  std::memcpy(d.data() + 13, text.data(), d.size() - 13);
  sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ctrl_), sizeof ctrl_);
  emit_(json{{"type", "sent"}, {"what", "notice"}, {"text", text}});
}

void Session::run(uint64_t deadline, const std::function<bool(const Session&)>& done) {
  send_control(2, std::nullopt);
  next_keepalive_ = mono_ns() + uint64_t(o_.keepalive_ms) * 1'000'000;
  // on_control() counts a stream info as a violation for a shared-memory receiver, so its notice
  // cannot wait for one and goes out right after the join.
  if (o_.shm && o_.notice) {
    send_notice(*o_.notice);
    notice_sent_ = true;
  }
  std::vector<uint8_t> buf(65536);
  alignas(cmsghdr) char cbuf[256];
  while (!done(*this)) {
    uint64_t now = mono_ns();
    if (now >= deadline) break;
    if (now >= next_keepalive_) {
      // Until a challenge has come there is no nonce to carry, and the BadToken and Never modes
      // must not prove themselves by a keepalive, so those go out bare.
      const bool with_token = nonce_ && (o_.validate == Validate::ByJoin || o_.validate == Validate::ByKeepalive);
      send_control(32, with_token ? nonce_ : std::nullopt);
      // Echoes a wall time lying echo_age_us in the past: an age of 2000 sends the current time
      // minus 2,000,000 ns.
      if (validated_ && o_.echo_age_us) send_echo(wall_ns() - uint64_t{*o_.echo_age_us} * 1000);
      next_keepalive_ = now + uint64_t(o_.keepalive_ms) * 1'000'000;
    }
    // In this mode the token first goes out in a keepalive, and only rejoin_ms later in a join.
    // The gap gives a sender that wrongly answers the keepalive time to show it, since
    // on_control() reports a stream info that comes before rejoined_ is set.
    if (o_.validate == Validate::ByKeepalive && sent_token_ && !rejoined_ &&
        now >= token_sent_at_ + uint64_t(o_.rejoin_ms) * 1'000'000) {
      send_control(2, nonce_);
      rejoined_ = true;
    }
    if (o_.reassemble) {
      // Must be the wall clock: the reassembler holds receive times from the kernel's wall-clock
      // stamps, and monotonic values could not be compared with them.
      reasm_.expire(wall_ns(), events_);
      handle_events();
    }
    if (!o_.batched) {
      pollfd p{fd_, POLLIN, 0};
      // Waits 20 ms at most, so that done(), the rejoin timer and frame expiry are looked at even
      // on a silent socket. With the next keepalive 5 ms away the wait is 5 ms. Neither other
      // bound lies before now here, so the subtraction cannot wrap, and the floor of 1 ms keeps a
      // short remainder from becoming a busy loop.
      uint64_t wake = std::min({deadline, next_keepalive_, now + 20'000'000});
      int ms = static_cast<int>(std::max<uint64_t>(1, (wake - now) / 1'000'000));
      if (poll(&p, 1, ms) <= 0) continue;
    }
    // drained is false only on the first pass, so batched mode sleeps only when the socket was
    // empty from the start; after a datagram it goes back to the timers at once.
    for (bool drained = false;; drained = true) {
      sockaddr_in from{};
      iovec iov{buf.data(), buf.size()};
      msghdr m{};
      m.msg_name = &from;
      m.msg_namelen = sizeof from;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = cbuf;
      m.msg_controllen = sizeof cbuf;
      ssize_t n = recvmsg(fd_, &m, MSG_DONTWAIT);
      if (n < 0) {
        if (o_.batched && !drained) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        break;
      }
      // Stands in when the control data carries no kernel stamp.
      uint64_t rx = wall_ns();
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts;
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          rx = uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
        }
      }
      on_datagram(buf.data(), static_cast<size_t>(n), from, rx);
      // Tested after each datagram, so the session stops as soon as the condition holds and leaves
      // the rest in the socket queue.
      if (done(*this)) break;
    }
  }
  // A chunk still waiting for its closing packet is reported with the samples it has so far.
  flush_audio();
}

void Session::on_datagram(const uint8_t* d, size_t n, const sockaddr_in& from, uint64_t rx_wall) {
  const uint16_t port = ntohs(from.sin_port);
  Parsed p = parse(std::span<const uint8_t>(d, n));
  // A malformed datagram ends here. One that parses but breaks the stream's order is reported
  // below and still processed.
  if (!p.ok()) {
    violation_(p.violation, json{{"from_port", port}, {"size", n}});
    return;
  }
  std::string why = checker_.check(*p.packet);
  if (!why.empty()) violation_(why, json{{"from_port", port}});
  const bool control = port == o_.ctrl_port;
  if (control) {
    on_control(*p.packet, port);
    return;
  }
  // The first port other than the control port becomes the data port for the rest of the session.
  // Datagrams from a further port are reported but still handled.
  if (!data_port_) data_port_ = port;
  if (*data_port_ != port) violation_("datagram from a third port", json{{"from_port", port}});
  if (!proved_) violation_("data before the nonce was returned", json{{"from_port", port}});
  if (o_.shm) violation_("a shared-memory receiver got a UDP datagram", json{{"from_port", port}});
  on_data(*p.packet, rx_wall);
}

void Session::on_control(const Packet& p, uint16_t from_port) {
  if (auto* c = std::get_if<Challenge>(&p)) {
    ++challenges_;
    json j = to_json(p);
    j["from_port"] = from_port;
    emit_(j);
    if (nonce_ && *nonce_ != c->nonce) violation_("a second challenge with another nonce", json::object());
    // Must be stored before the answer is sent, because send_control() compares the token with
    // nonce_ to set proved_. A repeated challenge with the same nonce is accepted.
    nonce_ = c->nonce;
    switch (o_.validate) {
      case Validate::ByJoin:
        send_control(2, nonce_);
        break;
      case Validate::ByKeepalive:
        // Only the first challenge gets the keepalive; answering repeats would keep moving
        // token_sent_at_ and put off the rejoin.
        if (!sent_token_) {
          send_control(32, nonce_);
          sent_token_ = true;
          token_sent_at_ = mono_ns();
        }
        break;
      case Validate::BadToken:
        // challenges_ already includes this one, so just the first challenge draws a wrong token.
        // XOR with a nonzero constant always differs from the nonce.
        if (challenges_ < 2) send_control(2, *nonce_ ^ 0x5a5a5a5a5a5a5a5aull);
        break;
      case Validate::Never:
        break;
    }
    return;
  }
  if (auto* s = std::get_if<StreamInfo>(&p)) {
    ++stream_infos_;
    json j = to_json(p);
    j["from_port"] = from_port;
    emit_(j);
    if (o_.validate == Validate::BadToken || o_.validate == Validate::Never || o_.shm)
      violation_("stream info without a valid token", json::object());
    if (o_.validate == Validate::ByKeepalive && !rejoined_) violation_("stream info answered a keepalive", json::object());
    validated_ = true;
    info_ = *s;
    // Stream infos can repeat, one for each accepted join; the flag keeps the notice to a single
    // sending.
    if (o_.notice && !notice_sent_) {
      send_notice(*o_.notice);
      notice_sent_ = true;
    }
    if (o_.echo_age_us) send_echo(wall_ns() - uint64_t{*o_.echo_age_us} * 1000);
    return;
  }
  violation_("unexpected packet on the control port", to_json(p));
}

bool Session::dropped(const Packet& p) const {
  switch (o_.drop.kind) {
    case DropSpec::Kind::None:
      return false;
    case DropSpec::Kind::ParityAll:
      return std::holds_alternative<Parity>(p);
    case DropSpec::Kind::FragEvery:
      if (auto* f = std::get_if<Fragment>(&p)) return f->frag_index == o_.drop.frag;
      return false;
    case DropSpec::Kind::OnePerGroup:
      // With a group size of 4 this loses fragments 0, 4, 8 and so on, one per group, which is as
      // much as one XOR parity can rebuild. Single-fragment frames are spared. The result depends
      // on o_.fec matching the sender's group size.
      if (auto* f = std::get_if<Fragment>(&p)) return f->frag_count > 1 && o_.fec >= 2 && f->frag_index % o_.fec == 0;
      return false;
  }
  return false;
}

void Session::on_data(const Packet& p, uint64_t rx_wall) {
  ++data_packets_;
  // Set by a bye and used up by the very next data packet, whatever its type, so even an audio
  // packet in between counts as a violation.
  if (expect_info_after_bye_) {
    expect_info_after_bye_ = false;
    if (!std::holds_alternative<StreamInfo>(p)) violation_("bye not followed by the stream info", to_json(p));
    else bye_then_info_ = true;
  }
  if (o_.print_packets) {
    json j = to_json(p);
    j["rx_ns"] = rx_wall;
    emit_(j);
  }
  if (std::holds_alternative<Bye>(p)) {
    emit_(json{{"type", "bye"}, {"size", 12}, {"from_port", *data_port_}, {"rx_ns", rx_wall}});
    expect_info_after_bye_ = true;
    return;
  }
  if (auto* s = std::get_if<StreamInfo>(&p)) {
    ++stream_infos_;
    json j = to_json(p);
    j["from_port"] = *data_port_;
    emit_(j);
    // Compares the raw bytes with the copy taken from the control port, which stays the reference
    // and is not replaced here.
    if (info_ && info_->bytes != s->bytes) violation_("stream info changed", json::object());
    return;
  }
  auto check_send_time = [&](uint64_t st) {
    // Both values are wall-clock ns; a send time up to 5 ms ahead of receipt is tolerated.
    if (st > rx_wall + 5'000'000) violation_("send_time later than receipt", json{{"send_time", st}, {"rx", rx_wall}});
  };
  if (auto* a = std::get_if<Audio>(&p)) {
    check_send_time(a->send_time);
    // A new sequence number closes the open chunk even if no short packet ended it.
    if (audio_acc_ && audio_acc_->seq != a->seq) flush_audio();
    if (!audio_acc_) {
      audio_acc_ = *a;
      audio_packets_ = 1;
      audio_first_rx_ = rx_wall;
    } else {
      audio_acc_->samples.insert(audio_acc_->samples.end(), a->samples.begin(), a->samples.end());
      ++audio_packets_;
    }
    // A packet below the full size ends its chunk. A chunk whose last packet is exactly full stays
    // open until another seq arrives or run() ends.
    if (a->samples.size() < kvq::kMaxAudioFloats) flush_audio();
    return;
  }
  if (!o_.reassemble) return;
  if (auto* f = std::get_if<Fragment>(&p)) {
    check_send_time(f->send_time);
    // Loopback keeps the order: a frame's fragments come one after the other, whatever
    // else (sound, another call's packets) comes in between.
    const bool next = last_frag_ && last_frag_->first == f->frame_no && f->frag_index == last_frag_->second + 1;
    if (f->frag_index != 0 && !next && o_.drop.kind == DropSpec::Kind::None)
      violation_("fragment out of order", json{{"frame_no", f->frame_no}, {"frag_index", f->frag_index}});
    // Updated even after a violation, so one gap gives one report: indexes 1, 3, 4 flag only the
    // 3.
    last_frag_ = std::make_pair(f->frame_no, f->frag_index);
  }
  // The pretended loss comes after the counting and order checks, so only the reassembler misses
  // the packet.
  if (dropped(p)) return;
  if (auto* f = std::get_if<Fragment>(&p)) reasm_.on_fragment(*f, rx_wall, events_);
  if (auto* par = std::get_if<Parity>(&p)) reasm_.on_parity(*par, rx_wall, events_);
  handle_events();
}

void Session::flush_audio() {
  if (!audio_acc_) return;
  const auto& s = audio_acc_->samples;
  float peak = -INFINITY, lo = INFINITY;
  for (float v : s) {
    // The largest signed sample, not the largest magnitude; a negative swing shows up in lo.
    peak = std::max(peak, v);
    lo = std::min(lo, v);
  }
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size() * 4);
  // The first and last sample frame (stereo pairs) above a tenth of full scale: where a beep
  // starts and ends inside the chunk, for timing it against the pictures. -1: none.
  int64_t loud_from = -1, loud_to = -1;
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::fabs(s[i]) <= 0.1f) continue;
    // Samples are interleaved in pairs, so sample index 7 belongs to sample frame 3.
    if (loud_from < 0) loud_from = static_cast<int64_t>(i / 2);
    loud_to = static_cast<int64_t>(i / 2);
  }
  emit_(json{{"type", "audio"},
             {"loud_from", loud_from},
             {"loud_to", loud_to},
             {"seq", audio_acc_->seq},
             {"pts", audio_acc_->pts},
             {"floats", s.size()},
             {"packets", audio_packets_},
             {"peak", s.empty() ? 0.0f : peak},
             {"min", s.empty() ? 0.0f : lo},
             {"fnv64", hex64(fnv1a64(bytes))},
             {"first_rx_ns", audio_first_rx_}});
  ++audio_chunks_;
  // An empty accumulator is what tells on_data() to start a new chunk and take its first receive
  // time afresh.
  audio_acc_.reset();
}

void Session::handle_events() {
  for (auto& e : events_) {
    if (auto* v = std::get_if<Violation>(&e)) {
      violation_(v->reason, json::object());
    } else if (auto* l = std::get_if<Lost>(&e)) {
      ++lost_;
      emit_(json{{"type", "lost"}, {"frame_no", l->frame_no}});
    } else if (auto* f = std::get_if<Frame>(&e)) {
      ++frames_;
      recovered_ += f->recovered;
      // The size comes from the stream info, so without one a frame is reported as not black and
      // its luma as -1.
      const bool black = info_ && is_black_nv12(f->bytes, info_->width, info_->height);
      // The mean luma of a raw picture (-1 for an encoded unit).
      double luma = -1.0;
      if (info_ && info_->codec == 0 && info_->width && info_->height &&
          f->bytes.size() >= size_t{info_->width} * info_->height) {
        const size_t n = size_t{info_->width} * info_->height;
        uint64_t sum = 0;
        for (size_t i = 0; i < n; ++i) sum += f->bytes[i];
        luma = static_cast<double>(sum) / static_cast<double>(n);
      }
      emit_(json{{"type", "frame"},
                 {"luma", luma},
                 {"frame_no", f->frame_no},
                 {"pts", f->pts},
                 {"kind", f->kind},
                 {"lz4", f->lz4},
                 {"total_len", f->total_len},
                 {"frag_count", f->frag_count},
                 {"packets", f->packets},
                 {"recovered", f->recovered},
                 {"fnv64", hex64(fnv1a64(f->bytes))},
                 {"black", black},
                 {"first_rx_ns", f->first_rx_ns},
                 {"last_rx_ns", f->last_rx_ns},
                 {"min_gap_ns", f->min_gap_ns}});
      if (dump_) {
        std::fwrite(f->bytes.data(), 1, f->bytes.size(), dump_);
        // Flushed per frame, so the file keeps up with the frame records already emitted.
        std::fflush(dump_);
      }
    }
  }
  // The reassembler only appends to this shared list; left uncleared, the same events would be
  // counted and emitted again on the next call.
  events_.clear();
}

nlohmann::json Session::summary() const {
  // The "bye" value is true only if a stream info directly followed a bye, not for a bye alone.
  return json{{"type", "summary"},          {"challenges", challenges_}, {"stream_infos", stream_infos_},
              {"data_packets", data_packets_.load()}, {"frames", frames_},       {"lost", lost_},
              {"recovered", recovered_},      {"audio_chunks", audio_chunks_}, {"bye", bye_then_info_},
              {"local_port", local_port()}};
}

}  // namespace kvq_testrx
