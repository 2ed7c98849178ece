// The media calls against receivers on threads of this process.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include <fmt/format.h>

#include "kvq/lib.h"
#include "kvq/pacing.h"
#include "kvq/shm.h"
#include "kvq_testrx/testrx.h"
#include "probe_thread.h"
#include "support/sanitizer_time.h"
#include "ring_view.h"
#include "udp.h"
#include "util.h"

using namespace std::chrono_literals;
using kvqtest::ProbeThread;
using kvqtest::RingView;
using vorn::kvq::KvqSender;

namespace {

struct Fixture {
  explicit Fixture(const std::string& base, bool compress = false, uint8_t codec = 0) {
    vorn::kvq::KvqSenderConfig c;
    c.name = kvqtest::unique(base);
    c.width = 320;
    c.height = 180;
    c.codec = codec;
    c.fec_n = 4;
    c.compress = compress;
    vorn::kvq::KvqTuning t;
    t.cycle = 30ms;
    t.receiver_expiry = 800ms;
    kvqtest::StderrCapture quiet;
    auto r = KvqSender::create(c, t);
    if (!r) throw std::runtime_error(r.error().text());
    sender = std::make_unique<KvqSender>(r.value());
    region = vorn::kvq::shm_region_name(c.name);
  }
  ~Fixture() { sender->stop_control(); }

  kvq_testrx::SessionOptions probe_options(kvq_testrx::Validate v = kvq_testrx::Validate::ByJoin) const {
    kvq_testrx::SessionOptions o;
    o.ctrl_port = sender->ctrl_port();
    o.validate = v;
    o.keepalive_ms = 200;
    return o;
  }
  void wait_receivers(uint32_t n) const {
    ASSERT_TRUE(kvqtest::eventually([&] { return sender->udp_receivers() == n; }, 2s)) << sender->udp_receivers();
  }

  std::unique_ptr<KvqSender> sender;
  std::string region;
};

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> f(n);
  for (size_t i = 0; i < n; ++i) f[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return f;
}

std::string hash(std::span<const uint8_t> b) { return kvq_testrx::hex64(kvq_testrx::fnv1a64(b)); }

// Waits until the probe has `n` records of `type`.
std::vector<nlohmann::json> wait_records(ProbeThread& p, const std::string& type, size_t n) {
  kvqtest::eventually([&] { return p.records(type).size() >= n; }, 2s);
  return p.records(type);
}

// The two-step join from `rx`; gives the join with its token (sent again, it keeps the
// receiver listed), empty when no challenge came.
std::vector<uint8_t> join_with_token(const kvqtest::UdpSocket& rx, uint16_t ctrl_port) {
  std::vector<uint8_t> join(20);
  vorn::kvq::write_header(join.data(), vorn::kvq::KvqPacketType::Join, 0);
  rx.send_to(ctrl_port, std::vector<uint8_t>(join.begin(), join.begin() + 12));
  auto challenge = rx.recv(2s);
  if (!challenge || challenge->bytes.size() < 20) return {};
  std::copy(challenge->bytes.begin() + 12, challenge->bytes.begin() + 20, join.begin() + 12);
  rx.send_to(ctrl_port, join);
  return join;
}

}  // namespace

TEST(KvqSend, WithoutReceiversTheRingIsWrittenAndFrameNumbersMoveOn) {
  Fixture f("send-none");
  RingView ring(f.region);
  for (uint32_t i = 0; i < 3; ++i) f.sender->send_video(i, pattern(86400, i));
  f.sender->send_encoded(3, pattern(500, 3));  // no receiver: built or not, nothing leaves
  EXPECT_EQ(ring.u32(32), 3u) << "video frames reach the ring; access units never";

  ProbeThread probe(f.probe_options());
  f.wait_receivers(1);
  f.sender->send_video(10, pattern(86400, 7));
  f.sender->send_encoded(11, pattern(3000, 8));
  auto frames = wait_records(probe, "frame", 2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["frame_no"], 4) << "numbers 0-3 went by unseen";
  EXPECT_EQ(frames[0]["fnv64"], hash(pattern(86400, 7)));
  EXPECT_EQ(frames[1]["frame_no"], 5);
  EXPECT_EQ(frames[1]["pts"], 11);
  EXPECT_TRUE(probe.records("violation").empty()) << probe.records("violation")[0].dump();
}

TEST(KvqSend, EdgeSizesReachRingAndWire) {
  struct Case {
    const char* what;
    std::function<void(const KvqSender&)> call;
    uint32_t ring_writes;
    uint32_t ring_length;
    uint8_t ring_kind;
    size_t packets;
  };
  const float one[] = {0.25f};
  Case cases[] = {
      {"0-byte frame", [](const KvqSender& s) { s.send_video(1, {}); }, 1, 0, 1, 0},
      {"1-float chunk", [&](const KvqSender& s) { s.send_audio(2, one); }, 1, 4, 0, 1},
      {"0-float chunk", [](const KvqSender& s) { s.send_audio(3, {}); }, 1, 0, 0, 0},
      {"video to the ring only", [](const KvqSender& s) { s.send_video_shm(4, pattern(9000, 1)); }, 1, 9000, 1, 0},
      {"one fragment and its parity", [](const KvqSender& s) { s.send_video(5, pattern(1400, 2)); }, 1, 1400, 1, 2},
      {"access unit", [](const KvqSender& s) { s.send_encoded(6, pattern(2801, 3)); }, 0, 0, 0, 4},
  };
  Fixture f("send-edges");
  ProbeThread probe(f.probe_options());
  f.wait_receivers(1);
  RingView ring(f.region);
  uint32_t writes = 0;
  size_t packets = probe.data_packets();
  for (auto& c : cases) {
    c.call(*f.sender);
    writes += c.ring_writes;
    // Waits for this case's own ring write and packets: a late packet must never be counted
    // under the next case (an extra one still shows there, as a count one too high).
    kvqtest::eventually([&] { return ring.u32(32) >= writes && probe.data_packets() - packets >= c.packets; }, 5s);
    ASSERT_EQ(ring.u32(32), writes) << c.what;
    if (c.ring_writes) {
      const uint8_t* slot = ring.slot((writes - 1) % 16);
      EXPECT_EQ(vorn::kvq::get_u32(slot + 12), c.ring_length) << c.what;
      EXPECT_EQ(slot[16], c.ring_kind) << c.what;
    }
    EXPECT_EQ(probe.data_packets() - packets, c.packets) << c.what;
    packets = probe.data_packets();
  }
  auto audio = probe.records("audio");
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0]["floats"], 1);
  EXPECT_EQ(audio[0]["packets"], 1);
  EXPECT_TRUE(probe.records("violation").empty());
}

TEST(KvqSend, KindsAndCompression) {
  Fixture f("send-kinds", /*compress=*/true);
  ProbeThread probe(f.probe_options());
  f.wait_receivers(1);
  std::vector<uint8_t> flat(86400, 16);
  f.sender->send_video(1, flat);
  f.sender->send_with_kind(2, flat, 1);  // access units are never compressed
  f.sender->send_encoded(3, flat);
  auto frames = wait_records(probe, "frame", 3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["lz4"], 1);
  EXPECT_LT(frames[0]["frag_count"].get<int>(), 10);
  EXPECT_EQ(frames[1]["lz4"], 0);
  EXPECT_EQ(frames[1]["kind"], 1);
  EXPECT_EQ(frames[2]["kind"], 0);
  for (auto& fr : frames) EXPECT_EQ(fr["fnv64"], hash(flat));
  EXPECT_TRUE(probe.records("violation").empty());
}

TEST(KvqSend, PendingReceiversGetNothingAndCloseReachesTheValidated) {
  Fixture f("send-close");
  ProbeThread pending(f.probe_options(kvq_testrx::Validate::Never));
  ProbeThread good(f.probe_options());
  f.wait_receivers(1);
  RingView ring(f.region);
  f.sender->send_video(1, pattern(86400, 1));
  f.sender->send_audio(2, std::vector<float>(3200, 0.5f));
  f.sender->close_stream();
  auto bye = wait_records(good, "bye", 1);
  ASSERT_EQ(bye.size(), 1u);
  auto infos = wait_records(good, "stream_info", 2);
  ASSERT_EQ(infos.size(), 2u) << "one at the join, one after the bye";
  EXPECT_EQ(infos[1]["from_port"], f.sender->data_port());
  EXPECT_EQ(bye[0]["from_port"], f.sender->data_port());
  EXPECT_EQ(ring.u8(26), 1) << "the ring is marked closed";
  f.sender->shm_mark_open();
  EXPECT_EQ(ring.u8(26), 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pending.data_packets(), 0u);
  EXPECT_TRUE(good.records("violation").empty());
}

// A frame still on the wire when the stream closes, and one queued behind it: the bye comes
// after the last datagram of the first, and the second never follows the bye.
TEST(KvqSend, TheByeFollowsTheLastDatagramOfALateFrame) {
  vorn::kvq::KvqSenderConfig c;
  c.name = kvqtest::unique("send-bye");
  c.width = 320;
  c.height = 180;
  c.fec_n = 4;
  vorn::kvq::KvqTuning t;
  t.cycle = 30ms;
  t.pacing_interval = 2ms;  // 78 datagrams a frame: about 160 ms on the wire
  kvqtest::StderrCapture quiet;
  auto made = KvqSender::create(c, t);
  ASSERT_TRUE(made);
  const KvqSender s = made.value();
  kvqtest::UdpSocket rx;
  const int big = 4 << 20;
  setsockopt(rx.fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ASSERT_FALSE(join_with_token(rx, s.ctrl_port()).empty());
  ASSERT_TRUE(rx.recv(2s)) << "stream info";
  ASSERT_TRUE(kvqtest::eventually([&] { return s.udp_receivers() == 1; }, 2s));

  const uint32_t epoch = s.stream_epoch();
  std::thread late([&] { s.send_video_udp(100, pattern(86400, 1), epoch); });
  std::vector<kvqtest::Datagram> got;
  auto first = rx.recv(2s);
  ASSERT_TRUE(first);
  got.push_back(*first);
  s.close_stream();  // while the first frame is on the wire
  late.join();
  EXPECT_NE(s.stream_epoch(), epoch);
  s.send_video_udp(200, pattern(86400, 2), epoch);  // was queued behind it
  s.send_video_udp(300, pattern(86400, 3), s.stream_epoch());  // the next clip's
  while (auto d = rx.recv(300ms)) got.push_back(*d);

  std::vector<std::string> order;  // "f100", "bye", "info", "f300", one entry per run
  size_t frame_100 = 0;
  for (auto& d : got) {
    const uint8_t type = d.bytes[4];
    std::string what = type == 255 ? "bye" : type == 3 ? "info" : fmt::format("f{}", vorn::kvq::get_u64(&d.bytes[12]));
    frame_100 += what == "f100";
    if (order.empty() || order.back() != what) order.push_back(what);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"f100", "bye", "info", "f300"}));
  EXPECT_EQ(frame_100, 78u) << "the whole first frame went out, parity included";
}

TEST(KvqSend, AFrameTooLargeForTheRingStillGoesOut) {
  Fixture f("send-large");
  ProbeThread probe(f.probe_options());
  f.wait_receivers(1);
  kvqtest::StderrCapture err;
  auto big = pattern(100'000, 5);
  f.sender->send_video(1, big);
  EXPECT_EQ(err.text(), "[KVQ-SHM] frame too large: 100000 > 86400\n");
  auto frames = wait_records(probe, "frame", 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["total_len"], 100000);
  EXPECT_EQ(frames[0]["fnv64"], hash(big));
}

TEST(KvqSend, AReceiverThatVanishesCostsTheOthersNothing) {
  Fixture f("send-vanish", false, 1);
  ProbeThread stays(f.probe_options());
  auto goes = std::make_unique<ProbeThread>(f.probe_options());
  f.wait_receivers(2);
  goes.reset();  // its socket is closed: sends to it now draw ICMP errors
  for (uint32_t i = 0; i < 10; ++i) f.sender->send_encoded(i, pattern(20'000, i));
  auto frames = wait_records(stays, "frame", 10);
  EXPECT_EQ(frames.size(), 10u);
  EXPECT_TRUE(stays.records("violation").empty());
  // Its closed port answered the first datagram: it is sent nothing more and leaves the
  // list at the next publication, long before it would expire.
  EXPECT_TRUE(kvqtest::eventually([&] { return f.sender->receiver_status().size() == 1; }, 300ms));
  EXPECT_EQ(f.sender->udp_receivers(), 1u);
}

TEST(KvqSend, VideoAndSoundFromTwoThreadsInterleaveCleanly) {
  Fixture f("send-threads");
  ProbeThread probe(f.probe_options());
  f.wait_receivers(1);
  std::thread sound([&] {
    for (uint32_t c = 0; c < 20; ++c) f.sender->send_audio(c * 33'333'333ull, std::vector<float>(3200, c * 0.01f));
  });
  for (uint32_t i = 0; i < 20; ++i) f.sender->send_video(i, pattern(86400, i));
  sound.join();
  auto frames = wait_records(probe, "frame", 20);
  auto audio = wait_records(probe, "audio", 20);
  EXPECT_EQ(frames.size(), 20u);
  EXPECT_EQ(audio.size(), 20u);
  for (auto& a : audio) EXPECT_EQ(a["packets"], 10);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i]["fnv64"], hash(pattern(86400, uint32_t(i))));
  auto v = probe.records("violation");
  EXPECT_TRUE(v.empty()) << v[0].dump();
}

// Truncated, duplicated and reordered datagrams: violations or lost frames, never wrong bytes.
TEST(KvqSend, TheStrictReceiverSurvivesDamagedInput) {
  using namespace vorn::kvq;
  struct Case {
    const char* what;
    std::function<void(std::vector<std::vector<uint8_t>>&, std::mt19937&)> damage;
    bool complete;   // the frame still completes (with the right bytes)
    bool violation;  // a violation must be reported
    bool lost;       // declared lost once a later frame completes
  };
  Case cases[] = {
      {"reordered", [](auto& d, auto& rng) { std::shuffle(d.begin(), d.end(), rng); }, true, false, false},
      {"duplicated fragment", [](auto& d, auto&) { d.insert(d.begin() + 3, d[2]); }, true, true, false},
      {"truncated fragment", [](auto& d, auto&) { d[5].resize(d[5].size() - 10); }, true, true, false},
      {"two lost in a group", [](auto& d, auto&) { d.erase(d.begin() + 4, d.begin() + 6); }, false, false, true},
      {"truncated parity", [](auto& d, auto&) { d.back().resize(100); }, true, true, false},
      {"all cut to a header: never seen", [](auto& d, auto&) { for (auto& x : d) x.resize(12); }, false, true, false},
  };
  const auto frame = pattern(20'000, 9);
  for (auto& c : cases) {
    std::mt19937 rng(3);
    std::vector<std::vector<uint8_t>> dgrams;
    for (uint32_t no = 0; no < 3; ++no) {
      PacketList l;
      FrameMeta m{1, no, no};
      size_t n = append_fragments(l, m, frame, false, 0, 1);
      append_parity(l, 0, n, 4, m);
      std::vector<std::vector<uint8_t>> one;
      for (size_t i = 0; i < l.size(); ++i) one.emplace_back(l[i].begin(), l[i].end());
      if (no == 0) c.damage(one, rng);
      dgrams.insert(dgrams.end(), one.begin(), one.end());
    }
    kvq_testrx::Reassembler r;
    std::vector<kvq_testrx::Event> ev;
    bool violation = false, frame0 = false, lost0 = false;
    for (auto& d : dgrams) {
      auto p = kvq_testrx::parse(d);
      if (!p.ok()) {
        violation = true;
        continue;
      }
      if (auto* fr = std::get_if<kvq_testrx::Fragment>(&*p.packet)) r.on_fragment(*fr, 0, ev);
      if (auto* par = std::get_if<kvq_testrx::Parity>(&*p.packet)) r.on_parity(*par, 0, ev);
    }
    for (auto& e : ev) {
      if (std::holds_alternative<kvq_testrx::Violation>(e)) violation = true;
      if (auto* fr = std::get_if<kvq_testrx::Frame>(&e)) {
        EXPECT_EQ(fr->bytes, frame) << c.what << ": wrong bytes for frame " << fr->frame_no;
        frame0 = frame0 || fr->frame_no == 0;
      }
      if (auto* l = std::get_if<kvq_testrx::Lost>(&e)) lost0 = lost0 || l->frame_no == 0;
    }
    EXPECT_EQ(frame0, c.complete) << c.what;
    EXPECT_EQ(lost0, c.lost) << c.what;
    if (c.violation) {
      EXPECT_TRUE(violation) << c.what;
    }
  }
}

// The schedule driven by simulated send times: the starts it allows are never closer than the
// pacing interval; after a stalled send the packets behind it go out at the interval, each one
// taking back the slack of its slot, so a stall the rest of the frame can take back leaves the
// frame's end where it was due, and a longer one delays it by what is left over.
TEST(KvqSend, ThePacketScheduleNeverCrowdsAndAbsorbsAStall) {
  using Clock = vorn::kvq::PacketSchedule::Clock;
  constexpr auto kInterval = 13'400ns;
  constexpr auto kSend = 6us;     // an ordinary send
  constexpr size_t kPackets = 1235;  // a 720p frame at fec_n 4
  const auto spacing = vorn::kvq::raw_frame_spacing(kPackets, 33'333'333ns, kInterval);
  const auto per_slot = spacing - kInterval;
  // What the packets behind packet k can take back.
  auto room = [&](size_t k) { return spacing + per_slot * static_cast<int64_t>(kPackets - 2 - k); };
  struct Case {
    const char* what;
    size_t stalled;  // the packet whose send stalls
    std::chrono::nanoseconds stall;
    bool absorbed;
  };
  const Case cases[] = {
      {"no stall", 0, kSend, true},
      {"200 us early in the frame", 40, 200us, true},
      {"all the frame can take", 10, room(10), true},
      {"a stall near the end", kPackets - 3, 200us, false},
      {"1 ms more than the frame can take", 10, room(10) + 1ms, false},
  };
  for (const auto& c : cases) {
    const auto first = Clock::time_point{} + 1s;
    const vorn::kvq::PacketSchedule schedule(first, spacing, kInterval);
    auto start = first;
    for (size_t i = 1; i < kPackets; ++i) {
      const auto sent = start + (i - 1 == c.stalled ? c.stall : kSend);
      const auto next = std::max(sent, schedule.earliest(i, start));
      ASSERT_GE(next - start, kInterval) << c.what << " packet " << i;
      start = next;
    }
    const auto late = start - (first + spacing * static_cast<int64_t>(kPackets - 1));
    EXPECT_EQ(late, std::max(0ns, c.stall - room(c.stalled))) << c.what;
    EXPECT_EQ(late == 0ns, c.absorbed) << c.what;
  }
}

// A frame scheduled from its deadline but started late (the hand-over to the send thread
// took that long): the packets go out at the interval, never closer, until they are back on
// the deadline's schedule, so the frame ends when it was due unless it started later than
// all its slots' slack together.
TEST(KvqSend, AFrameStartedLateKeepsTheScheduleOfItsDeadline) {
  using Clock = vorn::kvq::PacketSchedule::Clock;
  constexpr auto kInterval = 13'400ns;
  constexpr auto kSend = 6us;
  constexpr size_t kPackets = 1235;
  const auto spacing = vorn::kvq::raw_frame_spacing(kPackets, 33'333'333ns, kInterval);
  const auto room = (spacing - kInterval) * static_cast<int64_t>(kPackets - 1);
  const std::chrono::nanoseconds starts[] = {0ns, 3ms, room, room + 2ms};
  for (const auto late_start : starts) {
    const auto due = Clock::time_point{} + 1s;
    const vorn::kvq::PacketSchedule schedule(due, spacing, kInterval);
    auto start = due + late_start;
    for (size_t i = 1; i < kPackets; ++i) {
      const auto next = std::max(start + kSend, schedule.earliest(i, start));
      ASSERT_GE(next - start, kInterval) << late_start.count() << " ns late, packet " << i;
      start = next;
    }
    const auto late_end = start - (due + spacing * static_cast<int64_t>(kPackets - 1));
    EXPECT_EQ(late_end, std::max(0ns, late_start - room)) << late_start.count() << " ns late";
  }
}

TEST(KvqSend, RawFramesGetSlackOnlyWhereTheWireHasRoom) {
  struct Case {
    const char* what;
    size_t packets;
    std::chrono::nanoseconds frame_interval;
    std::chrono::nanoseconds spacing;
  };
  const Case cases[] = {
      {"720p30 fec 4: half again the interval", 1235, 33'333'333ns, 20'100ns},
      {"1080p30 fec 4: needs more than the interval", 2778, 33'333'333ns, 13'400ns},
      {"1080p30 without parity: most of the interval", 2222, 33'333'333ns, 13'400ns},
      {"720p60: no slack", 1235, 16'666'666ns, 13'400ns},
      {"20 frames/s: part of the slack", 2500, 50'000'000ns, 15'000ns},
      {"an empty frame", 0, 33'333'333ns, 13'400ns},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vorn::kvq::raw_frame_spacing(c.packets, c.frame_interval, 13'400ns), c.spacing) << c.what;
}

// Frames a busy send thread skipped leave steps of two intervals between the frames that
// went out; the time a frame has on the wire is still the clip's interval.
TEST(KvqSend, TheWireLoadTellsTheClipsIntervalThroughSkippedFrames) {
  Fixture f("send-skips");
  ProbeThread rx(f.probe_options());
  f.wait_receivers(1);
  const auto frame = pattern(320 * 180 * 3 / 2, 3);
  const uint64_t steps[] = {0, 40'000'000, 120'000'000, 160'000'000, 240'000'000, 320'000'000};
  for (const uint64_t pts : steps) f.sender->send_video_udp(pts, frame, f.sender->stream_epoch());
  EXPECT_EQ(f.sender->raw_wire_load().frame_interval, 40ms);
}

// On the wire: a raw frame is spread over its slack.
TEST(KvqSend, ARawFrameIsSpreadOverItsSlackAndNeverCrowded) {
  Fixture f("send-slack");
  ProbeThread probe(f.probe_options());
  f.wait_receivers(1);
  constexpr uint64_t kFrameNs = 33'333'333;
  for (uint64_t k = 0; k < 5; ++k) f.sender->send_video(k * kFrameNs, pattern(86400, static_cast<uint32_t>(k)));
  auto frames = wait_records(probe, "frame", 5);
  ASSERT_EQ(frames.size(), 5u);
  // A stalled send is taken back by the packets behind it, as it should be, so a frame whose
  // first send stalled ends sooner after its first datagram: every frame keeps the minimum
  // spacing, and on a build that is not instrumented one of the five at least shows the slack.
  double widest = 0;
  for (auto& fr : frames) {
    const int packets = fr["packets"];
    ASSERT_EQ(packets, 62) << "complete with its data fragments; the parity comes after";
    const double span = double(fr["last_rx_ns"].get<uint64_t>() - fr["first_rx_ns"].get<uint64_t>());
    EXPECT_GE(span, (packets - 1) * 13'400 * 0.98) << fr.dump();
    widest = std::max(widest, span);
  }
  if (test_support::kTimeScale == 1.0) {
    EXPECT_GE(widest, 61 * 20'100 * 0.98);
  }
  EXPECT_TRUE(probe.records("violation").empty());
}

// A clip's first picture is not spread: the audience waits for it, so its packets leave at the
// interval. A stall only ever widens a frame, so one of ten at least shows it unspread.
TEST(KvqSend, AClipsFirstPictureLeavesAtThePacingInterval) {
  Fixture f("send-first");
  ProbeThread probe(f.probe_options());
  f.wait_receivers(1);
  constexpr uint64_t kFrameNs = 33'333'333;
  constexpr int kFrames = 10;
  for (uint64_t k = 0; k < kFrames; ++k) {
    f.sender->send_video_udp(k * kFrameNs, pattern(86400, static_cast<uint32_t>(k)), f.sender->stream_epoch(),
                             std::nullopt, /*first=*/true);
  }
  auto frames = wait_records(probe, "frame", kFrames);
  ASSERT_EQ(frames.size(), size_t{kFrames});
  double narrowest = 1e18;
  for (auto& fr : frames) {
    const int packets = fr["packets"];
    const double span = double(fr["last_rx_ns"].get<uint64_t>() - fr["first_rx_ns"].get<uint64_t>());
    EXPECT_GE(span, (packets - 1) * 13'400 * 0.98) << fr.dump();
    narrowest = std::min(narrowest, span);
  }
  if (test_support::kTimeScale == 1.0) {
    EXPECT_LT(narrowest, 61 * 16'000) << "spread as a running clip's frame is (20,100 ns a packet)";
  }
  EXPECT_TRUE(probe.records("violation").empty());
}


namespace {

// A 720p sender at fec_n 4 whose receivers expire after the usual 10 s.
KvqSender paced_720p_sender(const std::string& name) {
  vorn::kvq::KvqSenderConfig c;
  c.name = name;
  c.width = 1280;
  c.height = 720;
  c.fec_n = 4;
  vorn::kvq::KvqTuning t;
  t.cycle = 30ms;
  kvqtest::StderrCapture quiet;
  auto made = KvqSender::create(c, t);
  if (!made) throw std::runtime_error(made.error().text());
  return made.value();
}

// A receiver that drains its socket every millisecond, as a receiver on another host costs
// the sender nothing for its wake-ups.
kvq_testrx::SessionOptions steady_options(const KvqSender& s) {
  kvq_testrx::SessionOptions o;
  o.ctrl_port = s.ctrl_port();
  o.keepalive_ms = 200;
  o.batched = true;
  o.rcvbuf = 64 << 20;
  return o;
}

constexpr auto kFrameInterval = 33'333'333ns;

// Every one of `count` frames reached `steady` whole, on the frame grid, each complete within
// its interval after the first one's arrival.
void expect_every_frame_on_time(ProbeThread& steady, const std::vector<uint8_t>& frame, int count) {
  auto frames = wait_records(steady, "frame", static_cast<size_t>(count));
  // An instrumented sender and receiver fall behind the clock by themselves and drop frames
  // of their own: only that what arrives is whole and on the grid is asked of them.
  const bool instrumented = test_support::kTimeScale > 1.0;
  if (instrumented) {
    ASSERT_FALSE(frames.empty());
  } else {
    ASSERT_EQ(frames.size(), static_cast<size_t>(count));
    EXPECT_TRUE(steady.records("lost").empty());
  }
  const uint64_t start = frames[0]["first_rx_ns"];
  std::vector<int> late;
  uint64_t last_pts = 0;
  for (size_t k = 0; k < frames.size(); ++k) {
    EXPECT_EQ(frames[k]["fnv64"], hash(frame));
    const uint64_t pts = frames[k]["pts"];
    if (instrumented) {
      EXPECT_EQ(pts % static_cast<uint64_t>(kFrameInterval.count()), 0u);
      EXPECT_TRUE(k == 0 || pts > last_pts);
      last_pts = pts;
      continue;
    }
    EXPECT_EQ(pts, static_cast<uint64_t>(k) * kFrameInterval.count());
    const auto end = std::chrono::nanoseconds(frames[k]["last_rx_ns"].get<uint64_t>() - start);
    if (end > kFrameInterval * static_cast<int>(k + 1)) late.push_back(static_cast<int>(k));
  }
  // What a bad receiver cost would make every frame late from the moment it came; a machine
  // loaded far past its processors may still take the odd time slice from any sender (on
  // two processors beside another suite and a compile, 6 of 60 frames were seen late).
  if (!instrumented) {
    EXPECT_LE(late.size(), static_cast<size_t>(count) / 6)
        << "frames that ended after their interval, the first: " << (late.empty() ? -1 : late[0]);
  }
}

}  // namespace

// Beside a steady receiver: one that stays listed but reads nothing (its buffer full from the
// first frame on) and one that joins and leaves every 100 ms (a receiver restarted on its
// port). The steady one gets every 720p frame, each one complete within its frame interval,
// as if it were alone.
TEST(KvqSend, ReceiversThatStopReadingOrComeAndGoCostTheOthersNoPace) {
  const KvqSender s = paced_720p_sender(kvqtest::unique("send-bad-rx"));
  ProbeThread steady(steady_options(s), 8s);
  ASSERT_TRUE(kvqtest::eventually([&] { return s.udp_receivers() == 1; }, 2s));
  kvqtest::UdpSocket stopped;
  const int tiny = 1;  // the kernel's least
  setsockopt(stopped.fd(), SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
  const auto keepalive = join_with_token(stopped, s.ctrl_port());
  ASSERT_FALSE(keepalive.empty());
  ASSERT_TRUE(kvqtest::eventually([&] { return s.udp_receivers() == 2; }, 2s));

  std::atomic<bool> done{false};
  std::atomic<int> churned{0};
  std::thread bad([&] {
    uint16_t port = 0;
    while (!done) {
      stopped.send_to(s.ctrl_port(), keepalive);
      kvqtest::UdpSocket comes_and_goes(port);
      port = comes_and_goes.port();
      churned += !join_with_token(comes_and_goes, s.ctrl_port()).empty();
      std::this_thread::sleep_for(100ms);
    }
  });
  constexpr int kFrames = 60;
  const auto frame = pattern(1280 * 720 * 3 / 2, 7);
  // From a thread of its own, on a frame clock, as the raw playout's send thread does.
  std::thread sending([&] {
    auto due = std::chrono::steady_clock::now();
    for (int k = 0; k < kFrames; ++k) {
      s.send_video_udp(static_cast<uint64_t>(k) * kFrameInterval.count(), frame, s.stream_epoch(), due);
      due += kFrameInterval;
      std::this_thread::sleep_until(due);
    }
  });
  sending.join();
  done = true;
  bad.join();
  EXPECT_GE(churned.load(), 10) << "the coming and going receiver was admitted each time";
  expect_every_frame_on_time(steady, frame, kFrames);
}

// While a 720p clip plays (ring and UDP on a frame clock): a receiver restarted every 100 ms
// on a fresh port, and a burst of 16 receivers that join at once and leave without a word.
// Each closed port is forgotten at its first datagram, so a restarted receiver is let in
// again every time (not shut out by its own dead entries for their 10 s), the burst holds no
// places, and the steady receiver and the ring get every frame on time.
TEST(KvqSend, ReceiversThatLeaveWithoutAWordAreForgottenAtOnce) {
  const std::string name = kvqtest::unique("send-gone-rx");
  const KvqSender s = paced_720p_sender(name);
  kvqtest::RingReader ring(vorn::kvq::shm_region_name(name));
  ASSERT_TRUE(ring.ok());
  ProbeThread steady(steady_options(s), 8s);
  ASSERT_TRUE(kvqtest::eventually([&] { return s.udp_receivers() == 1; }, 2s));

  constexpr int kFrames = 60;
  std::atomic<int> frames_sent{0};
  std::atomic<bool> done{false};
  std::atomic<int> restarts{0}, admitted{0}, burst_admitted{0};
  // The restarts pause while the burst's receivers are joining: with them the table is full
  // (16 places), and its refusals are right.
  std::atomic<bool> burst_joining{false};
  std::thread restarting([&] {
    while (!done) {
      if (burst_joining) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      kvqtest::UdpSocket fresh(0, false, "127.0.0.2");  // a new port each time, closed at the end of the pass
      ++restarts;
      admitted += !join_with_token(fresh, s.ctrl_port()).empty();
      // Takes a datagram or two before it goes, as a receiver does.
      for (auto until = std::chrono::steady_clock::now() + 100ms; std::chrono::steady_clock::now() < until;)
        (void)fresh.recv(10ms);
    }
  });
  std::thread burst([&] {
    while (frames_sent < kFrames / 3) std::this_thread::sleep_for(5ms);
    burst_joining = true;
    std::vector<std::unique_ptr<kvqtest::UdpSocket>> rx;
    for (int i = 0; i < 16; ++i)
      rx.push_back(std::make_unique<kvqtest::UdpSocket>(0, false, fmt::format("127.0.0.{}", 10 + i).c_str()));
    for (auto& r : rx) {
      std::vector<uint8_t> join(12);
      vorn::kvq::write_header(join.data(), vorn::kvq::KvqPacketType::Join, 0);
      r->send_to(s.ctrl_port(), join);
    }
    for (auto& r : rx) {
      auto challenge = r->recv(2s);
      if (!challenge || challenge->bytes.size() < 20) continue;
      std::vector<uint8_t> proof(20);
      vorn::kvq::write_header(proof.data(), vorn::kvq::KvqPacketType::Join, 0);
      std::copy(challenge->bytes.begin() + 12, challenge->bytes.begin() + 20, proof.begin() + 12);
      r->send_to(s.ctrl_port(), proof);
      ++burst_admitted;
    }
    // Listed at the control thread's next cycle; all close at once.
    std::this_thread::sleep_for(40ms);
    rx.clear();
    std::this_thread::sleep_for(50ms);
    burst_joining = false;
  });
  const auto frame = pattern(1280 * 720 * 3 / 2, 9);
  std::thread sending([&] {
    auto due = std::chrono::steady_clock::now();
    for (int k = 0; k < kFrames; ++k) {
      s.send_video(static_cast<uint64_t>(k) * kFrameInterval.count(), frame);
      ++frames_sent;
      due += kFrameInterval;
      std::this_thread::sleep_until(due);
    }
  });
  sending.join();
  burst.join();
  done = true;
  restarting.join();
  std::this_thread::sleep_for(100ms);
  ring.stop();

  EXPECT_EQ(burst_admitted.load(), 16);
  EXPECT_GE(restarts.load(), 10);
  EXPECT_EQ(admitted.load(), restarts.load()) << "a restarted receiver was shut out by its own dead entries";
  // The steady one, and the restarted one's last one or two that no frame found closed.
  EXPECT_TRUE(kvqtest::eventually([&] { return s.receiver_status().size() <= 3; }, 500ms))
      << s.receiver_status().size() << " listed: gone receivers hold their places";

  size_t ring_frames = 0;
  for (const auto& w : ring.writes()) ring_frames += w.kind == vorn::kvq::kShmKindVideo;
  EXPECT_EQ(ring_frames, size_t{kFrames});
  expect_every_frame_on_time(steady, frame, kFrames);
}
