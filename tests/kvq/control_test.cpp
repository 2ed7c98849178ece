// The receiver conversation with its own clock and addresses: no sockets, no waiting.
#include "kvq/control.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "log_capture.h"

using namespace std::chrono_literals;
using namespace vorn::kvq;
using namespace vorn::kvq::detail;

namespace {

constexpr uint32_t kSid = 0xABCD0001;

// The address is in network byte order, as inet_addr returns it; the port is in host order, as the
// log lines print it.
Peer peer(const char* ip, uint16_t port) { return Peer{inet_addr(ip), port}; }

// The `i`th of many receivers, four to a host (the most one address may hold).
Peer spread_peer(uint16_t i) {
  const std::string ip = "10.0.0." + std::to_string(1 + i / kReceiversPerAddress);
  return peer(ip.c_str(), static_cast<uint16_t>(6000 + i));
}

// Builds a control datagram: a 12-byte header with the flags at offset 6, then an optional 8-byte
// token at offset 12, 20 bytes in all. A nonzero size is applied last and can pad or cut the
// result, such as 19 bytes for a token one byte short.
std::vector<uint8_t> ctrl(KvqPacketType type, std::optional<uint64_t> token = std::nullopt, uint16_t flags = 0,
                          size_t size = 0) {
  std::vector<uint8_t> d(12);
  write_header(d.data(), type, 0);
  put_u16(d.data() + 6, flags);
  if (token) {
    d.resize(20);
    put_u64(d.data() + 12, *token);
  }
  if (size) d.resize(size, 0);
  return d;
}

// The length byte sits at offset 12 and the text follows. claimed replaces the true length to
// build a datagram that lies about it; otherwise the text must fit in 255 bytes, because the
// length is cast to one byte.
std::vector<uint8_t> notice(const std::string& text, int claimed = -1) {
  auto d = ctrl(KvqPacketType::Notice);
  d.push_back(static_cast<uint8_t>(claimed < 0 ? text.size() : claimed));
  d.insert(d.end(), text.begin(), text.end());
  return d;
}

// The echoed wall time, in nanoseconds, takes the place a token has in a join.
std::vector<uint8_t> echo(uint64_t t) {
  auto d = ctrl(KvqPacketType::LatencyEcho);
  d.resize(20);
  put_u64(d.data() + 12, t);
  return d;
}

// Drives one ControlLogic by hand: tests move now_ themselves and pass the wall time in, so time
// limits are met exactly. Nonces come from a counter, 1001 first, which makes them distinct and
// never 0 here. logic_ is declared after shared_, info_ and nonces_, so these are initialised
// before its constructor takes them.
class Conversation : public ::testing::Test {
 protected:
  Conversation() : logic_(shared_, info_, 10s, [this] { return ++nonces_; }) {
    shared_.stream_id = kSid;
  }

  // Sends one datagram; returns the replies' packet types.
  std::vector<uint8_t> send(const Peer& from, const std::vector<uint8_t>& d, uint64_t wall = 0) {
    std::vector<ControlReply> out;
    // now_ is the monotonic time that expiry and rate limits use; wall serves the latency of
    // echoes.
    logic_.handle(from, d, now_, wall, out);
    std::vector<uint8_t> types;
    for (auto& r : out) {
      EXPECT_EQ(r.to, from);
      // Byte 4 is the packet type. A challenge, type 4, carries its nonce at offset 12;
      // last_nonce_ keeps the latest one and stays as it was when no challenge comes back. Type 3
      // must be the prepared stream info byte for byte.
      types.push_back(r.bytes[4]);
      if (r.bytes[4] == 4) last_nonce_ = get_u64(&r.bytes[12]);
      if (r.bytes[4] == 3) {
        EXPECT_EQ(r.bytes, std::vector<uint8_t>(info_.begin(), info_.end()));
      }
    }
    return types;
  }
  // Joins and returns the token, validated.
  void validate(const Peer& p) {
    // The first join has no token and draws the challenge, the second returns its nonce. A failed
    // ASSERT leaves just this helper, and the test goes on.
    ASSERT_EQ(send(p, ctrl(KvqPacketType::Join)), std::vector<uint8_t>{4});
    ASSERT_EQ(send(p, ctrl(KvqPacketType::Join, last_nonce_)), std::vector<uint8_t>{3});
  }
  std::vector<ReceiverStatus> published() {
    // publish rebuilds the status list and the latency maxima, and it also ends a warning cycle,
    // so calling this helper changes what is logged next.
    logic_.publish();
    std::lock_guard l(shared_.status_mu);
    return shared_.status;
  }

  // Declared first, so it captures from before logic_ exists until after it is gone.
  kvqtest::LogCapture log_;
  const std::array<uint8_t, kStreamInfoSize> info_ = build_stream_info(kSid, 320, 180, 30, 1, 0);
  SenderShared shared_;
  uint64_t nonces_ = 1000;
  ControlLogic logic_;
  MonoClock::time_point now_ = MonoClock::now();
  uint64_t last_nonce_ = 0;
};

const std::vector<uint8_t> kNone{};
const std::vector<uint8_t> kChallenge{4};
const std::vector<uint8_t> kInfo{3};

}  // namespace

TEST_F(Conversation, JoinChallengeTokenAndStreamInfo) {
  const Peer a = peer("127.0.0.1", 5000);
  EXPECT_EQ(send(a, ctrl(KvqPacketType::Join)), kChallenge);
  const uint64_t nonce = last_nonce_;
  EXPECT_NE(nonce, 0u);
  EXPECT_TRUE(log_.contains("info [KVQ] new receiver (pending validation): 127.0.0.1:5000"));
  // The nonce is 1001, so 1002 is wrong. The answer repeats 1001 and makes no new nonce, so a
  // repeated join does not spoil a token already on its way.
  EXPECT_EQ(send(a, ctrl(KvqPacketType::Join, nonce + 1)), kChallenge) << "a wrong token";
  EXPECT_EQ(last_nonce_, nonce) << "the same nonce again";
  EXPECT_EQ(send(a, ctrl(KvqPacketType::Join, 0)), kChallenge) << "token 0 never validates";
  // One byte short of a full token, the datagram counts as a plain join and is challenged again.
  EXPECT_EQ(send(a, ctrl(KvqPacketType::Join, std::nullopt, 0, 19)), kChallenge) << "19 bytes: no token";
  EXPECT_TRUE(published().empty()) << "pending receivers are not listed";
  EXPECT_EQ(shared_.udp_receivers.load(), 0u);

  EXPECT_EQ(send(a, ctrl(KvqPacketType::Join, nonce)), kInfo);
  EXPECT_TRUE(log_.contains("info [KVQ] receiver validated: 127.0.0.1:5000"));
  EXPECT_EQ(send(a, ctrl(KvqPacketType::Join)), kInfo) << "every join of a validated receiver";
  EXPECT_EQ(send(a, ctrl(KvqPacketType::Keepalive)), kNone);
  auto st = published();
  ASSERT_EQ(st.size(), 1u);
  // Without a measurement has_latency is false, and the shown value is still 1 ms.
  EXPECT_EQ(st[0], (ReceiverStatus{"127.0.0.1:5000", false, 1, kLinkUdp}));
  EXPECT_EQ(shared_.udp_receivers.load(), 1u);
}

TEST_F(Conversation, KeepaliveWithTokenValidatesWithoutStreamInfo) {
  const Peer a = peer("127.0.0.1", 5001);
  send(a, ctrl(KvqPacketType::Join));
  // A keepalive proves the address as well as a join does but draws no reply; the receiver gets
  // the stream info with its next join, which needs no token any more.
  EXPECT_EQ(send(a, ctrl(KvqPacketType::Keepalive, last_nonce_)), kNone);
  EXPECT_EQ(published().size(), 1u);
  EXPECT_EQ(send(a, ctrl(KvqPacketType::Join)), kInfo);
}

TEST_F(Conversation, SixteenValidatedReceiversAtMostUntilOneExpires) {
  // Spread over four hosts, so it is the total cap that refuses the late one and not the cap per
  // address.
  for (uint16_t i = 0; i < 16; ++i) validate(spread_peer(i));
  const Peer late = peer("127.0.0.1", 7000);
  EXPECT_EQ(send(late, ctrl(KvqPacketType::Join)), kNone);
  EXPECT_TRUE(log_.contains("warning [KVQ] receiver cap (16) reached; ignoring 127.0.0.1:7000"));
  EXPECT_EQ(send(spread_peer(3), ctrl(KvqPacketType::Join)), kInfo) << "known receivers still answered";
  now_ += 5s;
  // Receiver 0 is left out: at the expiry it was last heard 10 s ago, the others 5 s ago, so
  // exactly one place comes free.
  for (uint16_t i = 1; i < 16; ++i) send(spread_peer(i), ctrl(KvqPacketType::Keepalive));
  now_ += 5s;
  logic_.expire(now_);  // the first is 10 s silent, the others 5 s
  EXPECT_EQ(send(late, ctrl(KvqPacketType::Join)), kChallenge);
}

TEST_F(Conversation, OneAddressHoldsFourReceiversAndLeavesTheRestToOthers) {
  // Sixteen sockets of one host, each answering its challenge.
  for (uint16_t i = 0; i < 16; ++i) {
    const Peer p = peer("127.0.0.2", 9000 + i);
    const auto first = send(p, ctrl(KvqPacketType::Join));
    if (i < kReceiversPerAddress) {
      ASSERT_EQ(first, kChallenge) << i;
      EXPECT_EQ(send(p, ctrl(KvqPacketType::Join, last_nonce_)), kInfo) << i;
    } else {
      EXPECT_EQ(first, kNone) << "not even challenged: " << i;
    }
  }
  // Port 9004 is the fifth socket and the first refused; the eleven after it add no line in the
  // same cycle.
  EXPECT_EQ(log_.count("warning [KVQ] receiver cap per address (4) reached; ignoring 127.0.0.2:9004"), 1u)
      << "once a cycle";
  // Pending places taken before the host's share filled cannot be validated past it.
  const Peer other = peer("127.0.0.3", 9100), racing = peer("127.0.0.3", 9199);
  for (uint16_t i = 0; i < kReceiversPerAddress; ++i) send(peer("127.0.0.3", 9100 + i), ctrl(KvqPacketType::Join));
  // A fifth pending peer is still challenged, because just validated receivers count towards the
  // host's share.
  send(racing, ctrl(KvqPacketType::Join));
  const uint64_t racing_nonce = last_nonce_;
  for (uint16_t i = 0; i < kReceiversPerAddress; ++i) {
    const Peer p = peer("127.0.0.3", 9100 + i);
    // The nonces come from the shared table, as last_nonce_ now holds the one of the racing peer.
    EXPECT_EQ(send(p, ctrl(KvqPacketType::Join, shared_.receivers.at(p).nonce)), kInfo);
  }
  // The token is right, but four validated receivers fill the share by now: no reply, and the
  // pending entry is dropped.
  EXPECT_EQ(send(racing, ctrl(KvqPacketType::Join, racing_nonce)), kNone);
  EXPECT_EQ(shared_.receivers.count(racing), 0u);
  // Another host and this host's own receiver still get in.
  validate(peer("127.0.0.1", 5000));
  EXPECT_EQ(published().size(), 9u);
  EXPECT_EQ(shared_.receivers.at(other).validated, true);
  // One of the four falls silent: its host may take the place again.
  now_ += 10s;
  // Ports 9001 to 9003 speak at the new time and stay; 9000 has been silent for 10 s and goes,
  // which leaves its host with three.
  for (uint16_t i = 1; i < kReceiversPerAddress; ++i) send(peer("127.0.0.2", 9000 + i), ctrl(KvqPacketType::Keepalive));
  logic_.expire(now_);
  EXPECT_EQ(send(peer("127.0.0.2", 9010), ctrl(KvqPacketType::Join)), kChallenge);
}

TEST_F(Conversation, PendingPeersNeverTakeAReceiversSlot) {
  // Fifteen receivers and a crowd of peers that never answer.
  for (uint16_t i = 0; i < 15; ++i) validate(spread_peer(i));
  for (uint16_t i = 0; i < 64; ++i) {
    EXPECT_EQ(send(peer("127.0.0.2", 9000 + i), ctrl(KvqPacketType::Join)), kChallenge) << "a newcomer is always heard";
    // Distinct times give the crowd an order of age, so it is certain which peers give way.
    now_ += 1ms;
  }
  size_t pending = 0;
  for (auto& [p, e] : shared_.receivers) pending += !e.validated;
  EXPECT_EQ(pending, kPendingCap);
  // With 16 places, ports 9048 to 9063 remain of 9000 to 9063.
  EXPECT_EQ(shared_.receivers.count(peer("127.0.0.2", 9000 + 64 - kPendingCap)), 1u) << "the latest stay";
  EXPECT_EQ(shared_.receivers.count(peer("127.0.0.2", 9000 + 63 - kPendingCap)), 0u) << "the earliest gave way";
  // A real receiver joins in the middle of the crowd and answers its challenge.
  const Peer real = peer("127.0.0.1", 5000);
  ASSERT_EQ(send(real, ctrl(KvqPacketType::Join)), kChallenge);
  const uint64_t nonce = last_nonce_;
  // The real join pushed out 9048, and these fifteen push out 9049 to 9063. The real peer is then
  // the oldest pending one, and one more newcomer could cost it its place.
  for (uint16_t i = 0; i < kPendingCap - 1; ++i) send(peer("127.0.0.3", 9000 + i), ctrl(KvqPacketType::Join));
  // Fifteen receivers were validated before, so this one takes the last of the sixteen places and
  // leaves the pending list.
  EXPECT_EQ(send(real, ctrl(KvqPacketType::Join, nonce)), kInfo);
  EXPECT_EQ(published().size(), 16u);
  EXPECT_EQ(shared_.udp_receivers.load(), 16u);
  // The slots are full: a pending peer that answers now is refused, not the other way round.
  const Peer extra = peer("127.0.0.3", 9000);
  ASSERT_EQ(shared_.receivers.count(extra), 1u);
  const uint64_t extra_nonce = shared_.receivers.at(extra).nonce;
  // Its token is right, but a pending peer holds no claim to a place: validation is refused while
  // all sixteen are taken.
  EXPECT_EQ(send(extra, ctrl(KvqPacketType::Join, extra_nonce)), kNone);
  EXPECT_EQ(shared_.udp_receivers.load(), 16u);
  // One warning line per cycle however many are refused, one line for the crowd.
  for (uint16_t i = 0; i < 20; ++i) send(peer("127.0.0.4", 9000 + i), ctrl(KvqPacketType::Join));
  EXPECT_EQ(log_.count("warning [KVQ] receiver cap (16) reached"), 1u);
  // The 64 are 48 of the first crowd, one pushed out by the real receiver and 15 by the second
  // crowd. The line came with the published() call above; peers refused at the full cap since then
  // push nobody out.
  EXPECT_EQ(log_.count("warning [KVQ] pending receiver cap (16) reached; 64 unanswered joins gave way"), 1u);
  // Ends the cycle, so the next refusal is logged anew.
  published();
  send(peer("127.0.0.4", 9999), ctrl(KvqPacketType::Join));
  EXPECT_EQ(log_.count("warning [KVQ] receiver cap (16) reached"), 2u) << "the next cycle says it again";
}

TEST_F(Conversation, PendingPeersGoAfterTwoSilentSeconds) {
  const Peer receiver = peer("127.0.0.1", 5000), silent = peer("127.0.0.1", 5001), asking = peer("127.0.0.1", 5002);
  validate(receiver);
  send(silent, ctrl(KvqPacketType::Join));
  send(asking, ctrl(KvqPacketType::Join));
  const uint64_t asking_nonce = last_nonce_;
  now_ += 1500ms;
  // A keepalive without a token does not validate, but it restarts the silence: at 2 s this peer
  // has been quiet for 500 ms, the silent one for the full two seconds.
  send(asking, ctrl(KvqPacketType::Keepalive));
  now_ += 500ms;
  logic_.expire(now_);
  EXPECT_EQ(shared_.receivers.count(silent), 0u);
  EXPECT_EQ(shared_.receivers.count(receiver), 1u) << "validated receivers keep their ten seconds";
  EXPECT_EQ(shared_.receivers.count(asking), 1u) << "still asking: the same nonce stands";
  EXPECT_EQ(send(asking, ctrl(KvqPacketType::Join)), kChallenge);
  EXPECT_EQ(last_nonce_, asking_nonce);
}

TEST_F(Conversation, ExpiryAtTenSeconds) {
  struct Case {
    std::chrono::milliseconds silent;
    bool stays;
  };
  // Each case has its own logic, since expiry changes the table. The limit is inclusive: 9900 ms
  // stays, 10000 ms is gone, for UDP and shared memory alike.
  for (Case c : {Case{9900ms, true}, Case{10000ms, false}, Case{12000ms, false}}) {
    SenderShared shared;
    ControlLogic logic(shared, shared.stream_info, 10s, [] { return uint64_t{77}; });
    logic.set_local_addresses({});
    auto t0 = MonoClock::now();
    std::vector<ControlReply> out;
    logic.handle(peer("127.0.0.1", 1), ctrl(KvqPacketType::Join), t0, 0, out);
    // The nonce source gives 77 each time, so the token is known without reading the challenge.
    logic.handle(peer("127.0.0.1", 1), ctrl(KvqPacketType::Join, 77), t0, 0, out);
    // A shared memory receiver registers with one flagged join, without a challenge.
    logic.handle(peer("127.0.0.1", 2), ctrl(KvqPacketType::Join, std::nullopt, kFlagShmReceiver), t0, 0, out);
    logic.expire(t0 + c.silent);
    EXPECT_EQ(shared.receivers.size(), c.stays ? 1u : 0u) << c.silent.count();
    EXPECT_EQ(logic.shm_receivers().size(), c.stays ? 1u : 0u) << c.silent.count();
  }
}

TEST_F(Conversation, SharedMemoryReceiversAndTheSwitchBothWays) {
  const Peer a = peer("127.0.0.1", 5002);
  validate(a);
  // The flagged join moves the entry from the UDP side to the shared memory side, so the receiver
  // is listed once and without an address.
  EXPECT_EQ(send(a, ctrl(KvqPacketType::Join, std::nullopt, kFlagShmReceiver)), kNone) << "nothing goes back";
  EXPECT_TRUE(log_.contains("info [KVQ] SHM receiver: 127.0.0.1:5002"));
  auto st = published();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0], (ReceiverStatus{std::nullopt, false, 1, kLinkShm}));
  EXPECT_EQ(shared_.udp_receivers.load(), 0u);
  EXPECT_EQ(shared_.shm_receivers.load(), 1u);

  // The earlier validation does not carry over: a plain join removes the shared memory entry and
  // must pass a new challenge.
  EXPECT_EQ(send(a, ctrl(KvqPacketType::Join)), kChallenge) << "back to UDP: pending again";
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(shared_.shm_receivers.load(), 0u);

  // Registration from elsewhere would let a remote host push receivers out by spoofing.
  logic_.set_local_addresses({inet_addr("192.0.2.7")});
  const Peer remote = peer("198.51.100.9", 5003), own = peer("192.0.2.7", 5004);
  const Peer remote_udp = peer("198.51.100.9", 5005);
  validate(remote_udp);
  EXPECT_EQ(send(remote, ctrl(KvqPacketType::Join, std::nullopt, kFlagShmReceiver)), kNone);
  EXPECT_EQ(send(remote_udp, ctrl(KvqPacketType::Keepalive, std::nullopt, kFlagShmReceiver)), kNone);
  EXPECT_EQ(send(own, ctrl(KvqPacketType::Join, std::nullopt, kFlagShmReceiver)), kNone);
  logic_.publish();
  EXPECT_EQ(shared_.shm_receivers.load(), 1u) << "only this host's address counts";
  EXPECT_EQ(shared_.udp_receivers.load(), 1u) << "a spoofed claim leaves the UDP receiver alone";

  // Fifteen from one address are accepted, so the cap of four per address does not bind here. With
  // the one registered above they fill all sixteen places.
  for (uint16_t i = 0; i < 15; ++i) send(peer("127.0.0.2", 8000 + i), ctrl(KvqPacketType::Join, std::nullopt, 1));
  send(peer("127.0.0.1", 9000), ctrl(KvqPacketType::Join, std::nullopt, 1));
  EXPECT_TRUE(log_.contains("warning [KVQ] SHM receiver cap (16) reached; ignoring 127.0.0.1:9000"));
  logic_.publish();
  EXPECT_EQ(shared_.shm_receivers.load(), 16u);
}

TEST_F(Conversation, LatencyFromEchoes) {
  const Peer u = peer("127.0.0.1", 5010), s = peer("127.0.0.1", 5011);
  validate(u);
  send(s, ctrl(KvqPacketType::Join, std::nullopt, kFlagShmReceiver));
  const uint64_t wall = 1'000'000'000'000ull;
  // The first sample is taken whole, with nothing to average: 4,000 us halved gives 2000 us, shown
  // as 2 ms.
  send(u, echo(wall - 4'000'000), wall);  // 4,000 us round trip: half of it
  send(s, echo(wall - 3'000'000), wall);  // the ring: all of it
  auto st = published();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0], (ReceiverStatus{"127.0.0.1:5010", true, 2, kLinkUdp}));
  EXPECT_EQ(st[1], (ReceiverStatus{std::nullopt, true, 3, kLinkShm}));
  EXPECT_EQ(shared_.udp_max_latency_us.load(), 2000u);
  EXPECT_EQ(shared_.shm_max_latency_us.load(), 3000u);
  send(u, echo(wall - 20'000'000), wall);  // 10,000 us: (7 x 2000 + 10000) / 8
  // The difference is held at 0, since an unsigned subtraction would wrap to a huge latency. The
  // average becomes (7 x 3000 + 0) / 8 = 2625.
  send(s, echo(wall + 5'000'000), wall);   // from the future: 0 us
  published();
  EXPECT_EQ(shared_.udp_max_latency_us.load(), 3000u);
  EXPECT_EQ(shared_.shm_max_latency_us.load(), 2625u);
  send(peer("127.0.0.1", 5999), echo(wall - 1'000'000), wall);  // unknown: ignored
  EXPECT_EQ(published().size(), 2u);
}

TEST_F(Conversation, LatencyShownInMilliseconds) {
  struct Case {
    uint64_t echo_us;  // a UDP receiver's measurement is half of this
    bool has;
    uint32_t ms;
  };
  // Microseconds are rounded to the nearest millisecond, halves up, and never shown below 1: 2,998
  // halves to 1499 and gives 1, 3,000 halves to 1500 and gives 2, 9,000 halves to 4500 and gives
  // 5. A measurement of 0 us counts as none.
  Case cases[] = {{0, false, 1}, {2, true, 1}, {1'400, true, 1}, {2'998, true, 1}, {3'000, true, 2}, {9'000, true, 5}};
  uint16_t port = 5100;
  for (auto& c : cases) {
    SenderShared shared;
    ControlLogic logic(shared, shared.stream_info, 10s, [] { return 77; });
    const Peer p = peer("127.0.0.1", port++);
    std::vector<ControlReply> out;
    logic.handle(p, ctrl(KvqPacketType::Join), now_, 0, out);
    logic.handle(p, ctrl(KvqPacketType::Join, 77), now_, 0, out);
    // The echo lies echo_us before the wall time passed in, both in nanoseconds.
    logic.handle(p, echo(1'000'000'000 - c.echo_us * 1000), now_, 1'000'000'000, out);
    logic.publish();
    ASSERT_EQ(shared.status.size(), 1u);
    EXPECT_EQ(shared.status[0].has_latency, c.has) << c.echo_us;
    EXPECT_EQ(shared.status[0].latency_ms, c.ms) << c.echo_us;
  }
}

TEST_F(Conversation, NoticesFromKnownReceiversOnly) {
  const Peer v = peer("127.0.0.1", 5020), pending = peer("127.0.0.1", 5021), s = peer("127.0.0.1", 5022);
  validate(v);
  send(pending, ctrl(KvqPacketType::Join));
  send(s, ctrl(KvqPacketType::Join, std::nullopt, kFlagShmReceiver));
  send(v, notice("hello"));
  send(pending, notice("spoofed"));
  send(peer("127.0.0.1", 5999), notice("stranger"));
  // The shared memory receiver needs no validation to be heard. Its lone 0xFF and its 0xC3 without
  // a continuation byte each become one replacement character, while the "(" survives.
  send(s, notice("from the ring \xff\xc3("));
  // "hello" used up this receiver's turn; without the step the empty notice below would be held
  // back.
  now_ += kNoticeInterval;
  send(v, notice("short", 9));  // claims more bytes than it has
  // An empty notice is valid and stored. It passes at the same time as the malformed one, which
  // therefore used up no turn.
  send(v, notice(""));
  std::lock_guard l(shared_.notices_mu);
  EXPECT_EQ(shared_.notices, (std::vector<std::string>{"hello", "from the ring \xEF\xBF\xBD\xEF\xBF\xBD(", ""}));
}

TEST_F(Conversation, NoticeListHoldsAtMost256) {
  const Peer v = peer("127.0.0.1", 5030);
  validate(v);
  for (int i = 0; i < 257; ++i) {
    send(v, notice(std::to_string(i)));
    // Stepping a full interval keeps the rate limit out of play, so just the size of the list
    // decides.
    now_ += kNoticeInterval;
  }
  std::lock_guard l(shared_.notices_mu);
  ASSERT_EQ(shared_.notices.size(), 256u);
  // The full list keeps its oldest entries and drops the newcomer: "256" is missing, not "0".
  EXPECT_EQ(shared_.notices.back(), "255");
}

TEST_F(Conversation, OneNoticeASecondPerReceiverAndTheRestCountedOnce) {
  const Peer loud = peer("127.0.0.1", 5050), quiet = peer("127.0.0.2", 5051);
  validate(loud);
  validate(quiet);
  // 300 notices in 0.6 s from one receiver; the other's one notice in the middle still passes.
  for (int i = 0; i < 300; ++i) {
    // The first notice passes and starts the second; the other 299 fall within it and are counted.
    // The limit is per receiver, so the quiet one is not affected.
    send(loud, notice("flood " + std::to_string(i)));
    if (i == 150) send(quiet, notice("quiet"));
    now_ += 2ms;
  }
  logic_.expire(now_);
  EXPECT_EQ(log_.count("notices from"), 0u) << "the second is not over yet";
  // 300 steps of 2 ms and these 400 ms make exactly one second since the first notice, when the
  // summary is due.
  now_ += 400ms;
  logic_.expire(now_);
  // A later expiry must not repeat the summary. now_ itself does not move, so the notice below is
  // sent at the one-second mark.
  logic_.expire(now_ + 5s);
  EXPECT_EQ(log_.count("warning [KVQ] 299 notices from 127.0.0.1:5050 held back: at most one a second reaches the operator"),
            1u);
  EXPECT_EQ(log_.count("notices from"), 1u);
  // A second later the receiver is heard again.
  send(loud, notice("later"));
  std::lock_guard l(shared_.notices_mu);
  EXPECT_EQ(shared_.notices, (std::vector<std::string>{"flood 0", "quiet", "later"}));
}

TEST_F(Conversation, MalformedDatagramsChangeNothing) {
  const Peer v = peer("127.0.0.1", 5040);
  validate(v);
  // Counted after validation, whose own log lines must not enter the comparison.
  const auto before = log_.lines().size();
  std::vector<uint8_t> wrong_version = ctrl(KvqPacketType::Join);
  wrong_version[3] = 2;
  std::vector<uint8_t> eleven = ctrl(KvqPacketType::Join);
  eleven.resize(11);
  auto short_echo = echo(1);
  short_echo.resize(19);
  auto t7 = ctrl(KvqPacketType::Join);
  t7[4] = 7;
  // In order: a wrong version byte, a datagram shorter than the header, an echo one byte short, a
  // type the logic does not handle, and a notice claiming 200 bytes with 3 present.
  for (auto& d : {wrong_version, eleven, short_echo, t7, notice("abc", 200)}) {
    EXPECT_EQ(send(v, d, 5'000'000), kNone);
    // From an unknown address the malformed joins must not even create a pending entry, which
    // would be logged and answered.
    EXPECT_EQ(send(peer("127.0.0.1", 5041), d, 5'000'000), kNone);
  }
  EXPECT_EQ(log_.lines().size(), before) << "dropped without a message";
  EXPECT_EQ(published().size(), 1u);
  EXPECT_FALSE(published()[0].has_latency);
  std::lock_guard l(shared_.notices_mu);
  EXPECT_TRUE(shared_.notices.empty());
}

// One replacement stands for each longest piece that could have begun a valid character. E2 82 is
// such a piece and gives one; C0 can begin nothing, and A0 may not follow ED, so in those cases
// each byte is replaced on its own.
TEST(KvqUtf8, InvalidSequencesBecomeReplacementCharacters) {
  struct Case {
    std::string in, out;
  };
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string R = "\xEF\xBF\xBD";
  Case cases[] = {
      {"plain", "plain"},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x8E\xAC", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x8E\xAC"},
      {"\xff", R},
      {"a\xC3", "a" + R},                     // cut short at the end
      {"\xE2\x82", R},                        // one maximal subpart
      {"\xE2\x82x", R + "x"},
      {"\xC0\x80", R + R},                    // overlong
      {"\xED\xA0\x80", R + R + R},            // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},    // above U+10FFFF
      {"\xF0\x9F\x8E", R},
  };
  for (auto& c : cases) {
    auto got = utf8_lossy(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()));
    EXPECT_EQ(got, c.out) << c.in;
  }
}
