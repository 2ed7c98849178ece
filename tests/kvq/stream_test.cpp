// The link end to end between processes: kvq-testsend sends, kvq-probe receives.
#include <gtest/gtest.h>

#include <map>

#include "child.h"
#include "util.h"

using namespace std::chrono_literals;
using kvqtest::Child;
using kvqtest::tool;
using nlohmann::json;

namespace {

// Least gap between two packets of a frame, in nanoseconds; the pacing check allows 2 % less.
constexpr double kPacingNs = 13'400;

// Common command line of the receivers; extra options go last. Violations that a probe prints as
// JSON lines are counted in the failure message of the first test.
std::vector<std::string> probe(const std::string& cmd, const std::string& name, std::vector<std::string> extra) {
  std::vector<std::string> a = {tool("kvq-probe"), cmd, "--name", name, "--strict", "--rcvbuf", "4000000"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// Maps frame index to content hash. A repeated index would overwrite its entry, so the size of the
// map counts distinct frames.
std::map<int, std::string> sent_hashes(Child& sender) {
  std::map<int, std::string> h;
  for (auto& j : sender.json_lines("sent_frame")) h[j["index"]] = j["fnv64"];
  return h;
}

}  // namespace

// One sender, pictures and sound on two threads: four validated probes (two plain, two
// with deliberate drops), one that stays pending and one reading the ring.
TEST(KvqStream, FramesAndSoundReachEveryKindOfReceiver) {
  const std::string name = kvqtest::unique("Stream");
  // The sender waits for four receivers, which are the validated probes started below. The pending
  // probe and the ring reader are not among them.
  Child sender({tool("kvq-testsend"), "--name", name, "--width", "320", "--height", "180", "--wait-receivers", "4",
                "--frames", "30", "--rate", "30", "--pattern", "--audio-chunks", "5"});
  ASSERT_TRUE(sender.wait_json("ready", 3s));
  Child plain_a(probe("recv", name, {"--frames", "30", "--audio", "5", "--wait-bye"}));
  Child plain_b(probe("recv", name, {"--frames", "30", "--audio", "5", "--wait-bye"}));
  Child lossy(probe("recv", name, {"--frames", "30", "--drop", "one-per-group"}));
  Child no_parity(probe("recv", name, {"--frames", "30", "--drop", "parity-all"}));
  // Sending 30 frames at 30 per second takes about a second, so 2.5 seconds give the sender ample
  // chance to send it something by mistake.
  Child pending(probe("recv", name, {"--no-validate", "--duration", "2.5"}));
  Child ring(probe("shm", name, {"--until-closed", "--duration", "4"}));
  // The sender is waited for first: its end is what brings the bye and the closing of the ring
  // that some of the probes wait for.
  ASSERT_EQ(sender.wait_exit(15s), 0) << sender.err_text();
  for (Child* p : {&plain_a, &plain_b, &lossy, &no_parity, &pending, &ring})
    ASSERT_EQ(p->wait_exit(10s), 0) << p->err_text() << "\n" << p->json_lines("violation").size();

  const auto hashes = sent_hashes(sender);
  ASSERT_EQ(hashes.size(), 30u);
  const auto ready = sender.json_lines("ready")[0];
  for (Child* p : {&plain_a, &plain_b, &lossy, &no_parity}) {
    auto frames = p->json_lines("frame");
    ASSERT_EQ(frames.size(), 30u);
    for (int i = 0; i < 30; ++i) {
      EXPECT_EQ(frames[i]["frame_no"], i);
      EXPECT_EQ(frames[i]["pts"], sender.json_lines("sent_frame")[i]["pts"]);
      EXPECT_EQ(frames[i]["kind"], 0);
      EXPECT_EQ(frames[i]["lz4"], 0);
      EXPECT_EQ(frames[i]["fnv64"], hashes.at(i)) << "frame " << i;
      // Only the probe that drops one packet per group has to rebuild data from parity. The one
      // that drops the parity gets every data fragment and must not report a recovery.
      EXPECT_EQ(frames[i]["recovered"], p == &lossy) << "frame " << i;
    }
    EXPECT_TRUE(p->json_lines("lost").empty());
  }
  // Pacing, from kernel receive times (loopback delivers inside sendto).
  for (Child* p : {&plain_a, &plain_b}) {
    for (auto& f : p->json_lines("frame")) {
      const int packets = f["packets"];
      ASSERT_EQ(packets, 62) << "complete with its data fragments; the parity comes after";
      // 62 packets have 61 gaps, so a frame must take at least 61 * 13400 * 0.98 = 801052 ns,
      // about 0.8 ms. There is no upper limit, since a busy machine may stretch the gaps.
      const double span = double(f["last_rx_ns"].get<uint64_t>() - f["first_rx_ns"].get<uint64_t>());
      EXPECT_GE(span, (packets - 1) * kPacingNs * 0.98) << f.dump();
    }
    auto audio = p->json_lines("audio");
    ASSERT_EQ(audio.size(), 5u);
    auto sent_audio = sender.json_lines("sent_audio");
    for (int c = 0; c < 5; ++c) {
      EXPECT_EQ(audio[c]["seq"], c);
      EXPECT_EQ(audio[c]["packets"], 10);
      // 3200 floats are 12800 bytes, which the ten packets share.
      EXPECT_EQ(audio[c]["floats"], 3200);
      EXPECT_EQ(audio[c]["pts"], sent_audio[c]["pts"]);
      EXPECT_EQ(audio[c]["fnv64"], sent_audio[c]["fnv64"]) << "samples bit-identical";
    }
    auto bye = p->json_lines("bye");
    ASSERT_EQ(bye.size(), 1u);
    // Stream info and bye have to come from the port that carries the data, which the sender names
    // in its ready line.
    EXPECT_EQ(bye[0]["from_port"], ready["data_port"]);
    auto infos = p->json_lines("stream_info");
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[1]["from_port"], ready["data_port"]);
  }
  EXPECT_EQ(pending.json_lines("summary")[0]["data_packets"], 0) << "a pending receiver gets no data";
  auto closed = ring.json_lines("shm_closed");
  ASSERT_FALSE(closed.empty()) << "the ring reader is woken by the close";
  EXPECT_EQ(closed[0]["closed"], 1);
  // Only a lower bound: the ring reader may attach late, and the ring does not hold frames back
  // for a slow reader.
  EXPECT_GE(ring.json_lines("shm_frame").size(), 10u);
}

TEST(KvqStream, CompressionWhereItPays) {
  struct Case {
    const char* content;
    int lz4;
    bool black;
  };
  // Black and patterned pictures shrink, random bytes do not and must go out uncompressed. The
  // pattern case also shows that the black flag depends on the content and not on compression.
  for (Case c : {Case{"--black", 1, true}, Case{"--pattern", 1, false}, Case{"--random", 0, false}}) {
    const std::string name = kvqtest::unique(std::string("Lz4") + c.content);
    Child sender({tool("kvq-testsend"), "--name", name, "--codec", "1", "--compress", "--wait-receivers", "1",
                  "--frames", "3", "--rate", "60", c.content});
    Child p(probe("recv", name, {"--frames", "3"}));
    ASSERT_EQ(sender.wait_exit(10s), 0);
    ASSERT_EQ(p.wait_exit(10s), 0) << p.err_text();
    auto hashes = sent_hashes(sender);
    auto frames = p.json_lines("frame");
    ASSERT_EQ(frames.size(), 3u) << c.content;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(frames[i]["lz4"], c.lz4) << c.content;
      EXPECT_EQ(frames[i]["black"], c.black) << c.content;
      // The length is that of the unpacked picture, 86400 bytes, in all three cases; the matching
      // hash then shows that unpacking gave back the same bytes.
      EXPECT_EQ(frames[i]["total_len"], 86400);
      EXPECT_EQ(frames[i]["fnv64"], hashes.at(i)) << c.content;
    }
  }
}

// With /dev/shm filling up behind the ring (once the ring is there, while most of its
// slots are still unwritten), writes are skipped instead of ending the process with SIGBUS.
TEST(KvqStream, AFullShmSkipsRingWrites) {
  const std::string name = kvqtest::unique("Full");
  // unshare -m gives the shell a mount namespace of its own, so the tiny tmpfs hides /dev/shm for
  // this child only. The loop waits up to 200 * 0.02 = 4 seconds for the ring to appear, then dd
  // tries to write 6.4 MB into the 3 MB file system and fills it. The final wait passes on the
  // sender's exit status.
  Child run({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
             "mount -t tmpfs -o size=3m tmpfs /dev/shm && (" + tool("kvq-testsend") + " --name " + name +
                 " --frames 24 --rate 20 --mode shm & "
                 "for i in $(seq 200); do ls /dev/shm/kvq-* >/dev/null 2>&1 && break; sleep 0.02; done; "
                 "dd if=/dev/zero of=/dev/shm/filler bs=64k count=100 2>/dev/null; wait $!)"});
  // A sender killed by SIGBUS would show up here as a non-zero status from the shell.
  ASSERT_EQ(run.wait_exit(10s), 0) << run.err_text();
  // Frames that found no room in the ring still count as sent, so the sender ran to its end.
  EXPECT_EQ(run.json_lines("sent_frame").size(), 24u);
  EXPECT_NE(run.err_text().find("[KVQ-SHM] no room to write '"), std::string::npos) << run.err_text();
}
