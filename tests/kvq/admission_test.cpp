// Receiver admission against a live sender: real sockets, real control thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "support/sanitizer_time.h"
#include "child.h"
#include "kvq/lib.h"
#include "kvq_testrx/cli.h"
#include "log_capture.h"
#include "udp.h"
#include "util.h"

using namespace std::chrono_literals;
using kvqtest::Child;
using kvqtest::tool;
using kvqtest::UdpSocket;
using vorn::kvq::KvqPacketType;
using vorn::kvq::KvqSender;

namespace {

// Builds a control packet: a 12-byte header with the flags at offset 6 and, if a token is given,
// its 8 bytes at offset 12, which makes 20. Without a token a Join asks for a challenge; with the
// challenge's nonce as token it proves that the sender can reach this address. Keepalives are
// built here too.
std::vector<uint8_t> join(KvqPacketType type = KvqPacketType::Join, std::optional<uint64_t> token = {}, uint16_t flags = 0) {
  std::vector<uint8_t> d(token ? 20 : 12);
  vorn::kvq::write_header(d.data(), type, 0);
  vorn::kvq::put_u16(d.data() + 6, flags);
  if (token) vorn::kvq::put_u64(d.data() + 12, *token);
  return d;
}

// A sender that cannot be created throws, which ends the calling test as failed instead of letting
// it go on without one.
KvqSender make_sender(const std::string& name, vorn::kvq::KvqTuning t) {
  vorn::kvq::KvqSenderConfig c;
  c.name = name;
  c.width = 320;
  c.height = 180;
  c.codec = 1;
  auto r = KvqSender::create(c, t);
  if (!r) throw std::runtime_error(r.error().text());
  return r.value();
}

}  // namespace

// Three probes join one sender in turn. The first answers its challenge properly and reports
// latency, the second answers with a wrong token, and the third validates itself by keepalive and
// joins a second time.
TEST(KvqAdmission, ProbesJoinProveAndReportLatency) {
  // The hold of 4 s has to outlast the probes, and the frequent status lines are where the latency
  // is read from.
  Child sender({tool("kvq-testsend"), "--name", kvqtest::unique("Admit"), "--codec", "1", "--width", "640", "--height", "360",
                "--fps", "25/1", "--hold", "4", "--status-every-ms", "100"});
  auto ready = sender.wait_json("ready", 3s);
  ASSERT_TRUE(ready);
  const std::string ctrl = std::to_string(ready->at("ctrl_port").get<int>());

  Child good({tool("kvq-probe"), "join", "--ctrl", ctrl, "--strict", "--echo-age-us", "4000", "--duration", "0.6"});
  ASSERT_EQ(good.wait_exit(5s), 0) << good.err_text();
  // The probe has exited, so its output is complete and a wait of 0 ms is enough.
  auto challenge = good.wait_json("challenge", 0ms);
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->at("size"), 20);
  EXPECT_NE(challenge->at("nonce"), "0000000000000000");
  auto info = good.wait_json("stream_info", 0ms);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->at("size"), 32);
  EXPECT_EQ(info->at("width"), 640);
  EXPECT_EQ(info->at("height"), 360);
  EXPECT_EQ(info->at("fps_num"), 25);
  EXPECT_EQ(info->at("codec"), 1);
  // The probe's own port ties the sender's log lines and its receiver entry to this probe.
  const int port = good.wait_json("joining", 0ms)->at("local_port");
  const std::string who = "127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(sender.wait_line([&](auto& l) { return l == "info [KVQ] new receiver (pending validation): " + who; }, 1s));
  EXPECT_TRUE(sender.wait_line([&](auto& l) { return l == "info [KVQ] receiver validated: " + who; }, 1s));
  auto measured = sender.wait_line(
      [&](const std::string& l) {
        auto j = Child::parse(l);
        // Status lines printed before the first echo still show 0, so the wait is for one with a
        // measurement.
        return j.is_object() && j.value("udp_max_latency_us", 0u) > 0;
      },
      2s);
  ASSERT_TRUE(measured);
  auto st = Child::parse(*measured);
  // The probe holds its echo back so that half the round trip is about 2 ms; a loaded or
  // sanitized machine only adds to that, so the bound below is one-sided.
  const double latency_us = st["udp_max_latency_us"].get<double>();
  EXPECT_GE(latency_us, 1500);
  EXPECT_LT(latency_us, 100000);
  const auto latency_ms = st["receivers"][0]["latency_ms"].get<int>();
  EXPECT_GE(latency_ms, 2);
  // The allowance of 1 covers rounding up: for 2100 us, 2100 / 1000 + 1 = 3, so both 2 and 3 pass.
  EXPECT_LE(latency_ms, static_cast<int>(latency_us / 1000) + 1);
  EXPECT_EQ(st["receivers"][0]["addr"], who);

  Child bad({tool("kvq-probe"), "join", "--ctrl", ctrl, "--strict", "--bad-token", "--duration", "0.4"});
  // An instrumented probe takes most of a second to start: its stream info needs the room.
  Child keep({tool("kvq-probe"), "join", "--ctrl", ctrl, "--strict", "--validate-by-keepalive", "--rejoin-ms", "300",
              "--duration", fmt::format("{:.1f}", test_support::scaled(0.6))});
  ASSERT_EQ(bad.wait_exit(5s), 0) << bad.err_text();
  auto bad_challenges = bad.json_lines("challenge");
  ASSERT_EQ(bad_challenges.size(), 2u);
  // A wrong token brings the same nonce again and no stream info, so a failed proof neither admits
  // the receiver nor changes what it has to prove.
  EXPECT_EQ(bad_challenges[0]["nonce"], bad_challenges[1]["nonce"]);
  EXPECT_TRUE(bad.json_lines("stream_info").empty());

  ASSERT_EQ(keep.wait_exit(5s), 0) << keep.err_text() << "strict: a stream info before the second join fails it";
  // The second join of a validated receiver must not bring a second stream info.
  EXPECT_EQ(keep.json_lines("stream_info").size(), 1u);
}

// Four receivers to a host (the most one address may hold), on 127.0.0.1 to 127.0.0.4.
std::string spread_ip(int i) { return "127.0.0." + std::to_string(1 + i / 4); }

// Sixteen receivers validate and fill the table, a seventeenth is refused, and it gets its
// challenge after one of the sixteen has expired. The shortened expiry of 600 ms keeps the wait
// brief, but the joins and the 200 ms check have to fit inside it, since keepalives start after
// them.
TEST(KvqAdmission, CapOfSixteenUntilOneFallsSilent) {
  kvqtest::LogCapture log;
  vorn::kvq::KvqTuning t;
  t.cycle = 50ms;
  t.receiver_expiry = 600ms;
  KvqSender s = make_sender(kvqtest::unique("Cap"), t);
  std::vector<std::unique_ptr<UdpSocket>> probes;
  for (int i = 0; i < 16; ++i) probes.push_back(std::make_unique<UdpSocket>(0, false, spread_ip(i).c_str()));
  // The late one has an address of its own, so its refusal comes from the total cap and not from
  // the cap per address.
  probes.push_back(std::make_unique<UdpSocket>(0, false, "127.0.0.9"));
  for (int i = 0; i < 16; ++i) {
    probes[i]->send_to(s.ctrl_port(), join());
    auto c = probes[i]->recv(1s);
    ASSERT_TRUE(c) << "challenge for probe " << i;
    // The nonce stands at offset 12 of the challenge and goes back as the token; the next packet
    // received is the stream info.
    probes[i]->send_to(s.ctrl_port(), join(KvqPacketType::Join, vorn::kvq::get_u64(c->bytes.data() + 12)));
    ASSERT_TRUE(probes[i]->recv(1s)) << "stream info for probe " << i;
  }
  UdpSocket& late = *probes[16];
  late.send_to(s.ctrl_port(), join());
  EXPECT_FALSE(late.recv(200ms)) << "no challenge while 16 are validated";
  EXPECT_TRUE(log.contains("warning [KVQ] receiver cap (16) reached; ignoring 127.0.0.9:" + std::to_string(late.port())));
  // All but the first keep alive; the first falls silent and expires.
  auto until = std::chrono::steady_clock::now() + 900ms;
  // 900 ms is longer than the expiry of 600 ms, so the silent probe drops out, while a keepalive
  // every 100 ms holds the other fifteen.
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 1; i < 16; ++i) probes[i]->send_to(s.ctrl_port(), join(KvqPacketType::Keepalive));
    std::this_thread::sleep_for(100ms);
  }
  late.send_to(s.ctrl_port(), join());
  auto c = late.recv(1s);
  ASSERT_TRUE(c);
  // Byte 4 is the packet type, and 4 is the challenge.
  EXPECT_EQ(c->bytes[4], 4) << "challenged once a place was free";
  s.stop_control();
}

// One host opens sixteen sockets, each answering its challenge and keeping alive, and
// takes its four places; a receiver on another host and one on this host still join and
// get every frame that goes out after they did.
TEST(KvqAdmission, OneHostWithSixteenSocketsLeavesTheOutputToOthers) {
  kvqtest::LogCapture log;
  KvqSender s = make_sender(kvqtest::unique("Share"), vorn::kvq::KvqTuning{});
  std::atomic<bool> hogging{true};
  std::thread hog([&] {
    std::vector<std::unique_ptr<UdpSocket>> socks;
    // Empty at first, so the first joins carry no token. Once a challenge has arrived, each later
    // join repeats its nonce and so both proves the address and keeps the place alive.
    std::vector<std::optional<uint64_t>> tokens(16);
    for (int i = 0; i < 16; ++i) socks.push_back(std::make_unique<UdpSocket>(0, false, "127.0.0.2"));
    for (auto next = std::chrono::steady_clock::now(); hogging; next += 100ms) {
      for (int i = 0; i < 16; ++i) {
        // Empties the socket without waiting, so the newest challenge wins and the packets of the
        // stream do not pile up.
        while (auto d = socks[i]->recv(0ms))
          if (d->bytes.size() >= 20 && d->bytes[4] == 4) tokens[i] = vorn::kvq::get_u64(d->bytes.data() + 12);
        socks[i]->send_to(s.ctrl_port(), join(KvqPacketType::Join, tokens[i]));
      }
      std::this_thread::sleep_until(next);
    }
  });
  // The greedy host must hold its four places before the others arrive; otherwise they might get
  // in merely by being earlier.
  ASSERT_TRUE(kvqtest::eventually([&] { return s.udp_receivers() == 4; }, 2s));
  auto receiver = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {tool("kvq-probe"), "recv", "--strict", "--ctrl", std::to_string(s.ctrl_port()),
                                     "--keepalive-ms", "200", "--frames", "60", "--duration", "8"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(argv);
  };
  auto other_host = receiver({"--bind", "127.0.0.3"});
  auto this_host = receiver({});
  // Four places of the greedy host plus two. No frame is sent before both are in, because each is
  // expected to get the frame with pts 0.
  ASSERT_TRUE(kvqtest::eventually([&] { return s.udp_receivers() == 6; }, 3s)) << s.udp_receivers();
  const std::vector<uint8_t> unit(5000, 0x42);
  uint64_t pts = 0;
  // Sends 60 units, one every 33 ms, with pts in steps of 33,333,333 ns, so the last one carries
  // 59 of those steps. Waiting until a set time instead of for a set span keeps the pace from
  // drifting.
  for (auto next = std::chrono::steady_clock::now(); pts < 60 * 33'333'333ull; next += 33ms) {
    s.send_encoded(pts, unit);
    pts += 33'333'333;
    std::this_thread::sleep_until(next);
  }
  for (auto* rx : {other_host.get(), this_host.get()}) {
    ASSERT_EQ(rx->wait_exit(5s), 0) << rx->err_text();
    auto frames = rx->json_lines("frame");
    ASSERT_EQ(frames.size(), 60u);
    EXPECT_EQ(frames.front()["pts"], 0u);
    EXPECT_EQ(frames.back()["pts"], 59 * 33'333'333ull);
    EXPECT_EQ(rx->wait_json("summary", 0ms)->at("lost"), 0);
  }
  // The thread uses the sender and the flag by reference, so it is stopped and joined before the
  // sender's control is.
  hogging = false;
  hog.join();
  size_t from_hog = 0;
  // Each comparison adds 0 or 1. The address can be read directly because the receivers here all
  // joined over UDP; shared-memory ones have none.
  for (const auto& r : s.receiver_status()) from_hog += r.addr->starts_with("127.0.0.2:");
  EXPECT_EQ(from_hog, 4u);
  EXPECT_TRUE(log.contains("warning [KVQ] receiver cap per address (4) reached; ignoring 127.0.0.2:"));
  s.stop_control();
}

// Spoofed joins from 64 ports, each repeated every 50 ms, never answering: a real receiver
// that joins in the middle of them is still admitted and gets the stream.
TEST(KvqAdmission, AFloodOfUnansweredJoinsLocksNoReceiverOut) {
  // The flooding sockets send joins without ever reading a challenge, so none of them can be
  // validated. The real receiver has to get through the crowded pending table by repeating its own
  // attempt.
  kvqtest::LogCapture log;
  KvqSender s = make_sender(kvqtest::unique("JoinFlood"), vorn::kvq::KvqTuning{});
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    std::vector<std::unique_ptr<UdpSocket>> socks;
    for (int i = 0; i < 64; ++i) socks.push_back(std::make_unique<UdpSocket>());
    for (auto next = std::chrono::steady_clock::now(); flooding; next += 50ms) {
      for (auto& sock : socks) sock->send_to(s.ctrl_port(), join());
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(300ms);  // the pending table is full before the receiver comes
  // It runs for 3.5 s, longer than the 3 s of sending, so it is still listening when the last unit
  // goes out.
  Child rx({tool("kvq-probe"), "recv", "--ctrl", std::to_string(s.ctrl_port()), "--keepalive-ms", "200",
            "--duration", "3.5"});
  const auto start = std::chrono::steady_clock::now();
  const std::vector<uint8_t> unit(5000, 0x42);
  uint64_t pts = 0;
  // 3 s at one unit every 33 ms is about 90 units. The 60 asked for below leave roughly a second
  // for the receiver to be admitted.
  for (auto next = start; std::chrono::steady_clock::now() < start + 3s; next += 33ms) {
    s.send_encoded(pts, unit);
    pts += 33'333'333;
    std::this_thread::sleep_until(next);
  }
  flooding = false;
  flood.join();
  ASSERT_EQ(rx.wait_exit(5s), 0) << rx.err_text();
  EXPECT_FALSE(rx.json_lines("stream_info").empty()) << "validated under the flood";
  // Admitted within a few keepalives, it got the rest of the stream.
  EXPECT_GE(rx.json_lines("frame").size(), 60u);
  auto listed = s.receiver_status();
  // Pending peers do not appear in the status, so the one entry must be the real receiver, matched
  // by its port.
  ASSERT_EQ(listed.size(), 1u) << "the flood is neither counted nor listed";
  EXPECT_EQ(*listed[0].addr, "127.0.0.1:" + std::to_string(rx.wait_json("joining", 0ms)->at("local_port").get<int>()));
  EXPECT_TRUE(log.contains("warning [KVQ] pending receiver cap (16) reached;"));
  s.stop_control();
}

// A receiver that reads the shared ring joins with a flag and is counted without challenge or
// reply. It has a cap of 16 of its own, so the seventeenth join is logged and ignored.
TEST(KvqAdmission, LocalSharedMemoryReceiversAreCountedWithoutReply) {
  kvqtest::LogCapture log;
  vorn::kvq::KvqTuning t;
  t.cycle = 50ms;
  KvqSender s = make_sender(kvqtest::unique("ShmJoin"), t);
  std::vector<std::unique_ptr<UdpSocket>> readers;
  for (int i = 0; i < 17; ++i) {
    readers.push_back(std::make_unique<UdpSocket>());
    readers.back()->send_to(s.ctrl_port(), join(KvqPacketType::Join, {}, vorn::kvq::kFlagShmReceiver));
  }
  EXPECT_TRUE(kvqtest::eventually([&] { return s.shm_receivers() == 16; }, 1s));
  for (auto& r : readers) EXPECT_FALSE(r->recv(0ms)) << "nothing is sent to a ring reader";
  EXPECT_TRUE(log.contains("info [KVQ] SHM receiver: 127.0.0.1:" + std::to_string(readers[0]->port())));
  EXPECT_TRUE(log.contains("warning [KVQ] SHM receiver cap (16) reached; ignoring 127.0.0.1:" +
                           std::to_string(readers[16]->port())));
  auto list = s.receiver_status();
  ASSERT_EQ(list.size(), 16u);
  // No address is reported for such a receiver, so code that reads the status has to test the link
  // or the optional before using it.
  EXPECT_FALSE(list[0].addr);
  EXPECT_EQ(list[0].link, vorn::kvq::kLinkShm);
  // Ring readers and UDP receivers are counted apart; the 16 here take no UDP place.
  EXPECT_EQ(s.udp_receivers(), 0u);
  s.stop_control();
}

// A peer flooding the control port must not hold off the announce or the stop.
TEST(KvqAdmission, JunkNeitherStopsAnnouncesNorTheStop) {
  // The junk runs for 3 s, past the sender's stop at 2.3 s, so both the announces and the stop
  // happen under it.
  const std::string name = kvqtest::unique("Junk");
  Child sender({tool("kvq-testsend"), "--name", name, "--codec", "1", "--hold", "3.2", "--stop-after", "2.3"});
  auto ready = sender.wait_json("ready", 3s);
  ASSERT_TRUE(ready);
  const uint16_t ctrl = ready->at("ctrl_port");
  Child junk({tool("kvq-probe"), "junk", "--ctrl", std::to_string(ctrl), "--every-ms", "10", "--duration", "3"});
  Child discover({tool("kvq-probe"), "discover", "--timeout", "2", "--name", name, "--strict"});
  ASSERT_EQ(discover.wait_exit(5s), 0);
  const size_t announces = discover.json_lines("announce").size();
  // Two seconds at four a second make 8. The lower bound shows announces held back by the junk,
  // and the upper one shows announces sent too often.
  EXPECT_GE(announces, 7u) << "about four a second";
  EXPECT_LE(announces, 9u);
  auto stop = sender.wait_json("stop_control", 3s);
  ASSERT_TRUE(stop);
  const uint64_t stopped = stop->at("mono_ns");
  // The port is free again once the control thread has closed it.
  bool closed = kvqtest::eventually([&] { return kvqtest::port_is_free(ctrl); }, 1s);
  ASSERT_TRUE(closed);
  // The stop time comes from another process, so the comparison needs a monotonic clock that both
  // processes share. The limit is half a second.
  EXPECT_LT(kvq_testrx::mono_ns() - stopped, 500'000'000u);
}

// The expiry as it is in production (10 s): slow, so only this one case waits for it.
TEST(KvqSlow, ReceiverExpiresAfterTenSilentSeconds) {
  // The default tuning is used, since the production expiry is what is being measured.
  KvqSender s = make_sender(kvqtest::unique("Expiry"), vorn::kvq::KvqTuning{});
  UdpSocket r;
  r.send_to(s.ctrl_port(), join());
  auto c = r.recv(1s);
  ASSERT_TRUE(c);
  r.send_to(s.ctrl_port(), join(KvqPacketType::Join, vorn::kvq::get_u64(&c->bytes[12])));
  ASSERT_TRUE(kvqtest::eventually([&] { return s.udp_receivers() == 1; }, 1s));
  // The clock starts once the receiver is counted, slightly after its last packet. The expiry runs
  // from that packet, so seen from here it may come a little before 10 s, which is why the lower
  // bound below is 9.9 s.
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(9500ms);
  EXPECT_EQ(s.udp_receivers(), 1u) << "still there after 9.5 s";
  // Silence has lasted 9.5 s by now, so 1.5 s more allows removal up to about 11 s.
  EXPECT_TRUE(kvqtest::eventually([&] { return s.udp_receivers() == 0; }, 1500ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 9900ms);
  s.stop_control();
}
