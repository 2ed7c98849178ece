// The test vehicles end to end: kvq-testsend as the sender, kvq-probe as the receiver.
#include <gtest/gtest.h>


#include "child.h"
#include "kvq/shm.h"
#include "ready_line.h"

using namespace std::chrono_literals;
using kvqtest::Child;
using kvqtest::tool;

namespace {

// Whether `ss -uan` lists a socket bound to 0.0.0.0 on `port`.
bool ss_lists(const std::string& ss, uint16_t port) {
  const std::string want = "0.0.0.0:" + std::to_string(port);
  for (size_t at = ss.find(want); at != std::string::npos; at = ss.find(want, at + 1)) {
    const size_t end = at + want.size();
    if ((at == 0 || ss[at - 1] == ' ') && (end == ss.size() || ss[end] == ' ' || ss[end] == '\n')) return true;
  }
  return false;
}

}  // namespace

TEST(KvqTools, TestsendAnnouncesUntilStopControl) {
  // An encoded stream: "Foo"'s ring is another test's, and tests run in parallel.
  Child sender({tool("kvq-testsend"), "--name", "Foo", "--codec", "1", "--width", "320", "--height", "180", "--hold",
                "3.2", "--stop-after", "2"});
  auto ready = sender.wait_line([](const std::string& l) { return l.find("[KVQ] sender") != std::string::npos; }, 3s);
  ASSERT_TRUE(ready);
  auto parsed = kvqtest::parse_ready_line(*ready, "Foo", 320, 180);
  ASSERT_TRUE(parsed) << *ready;
  const uint16_t data_port = static_cast<uint16_t>(parsed->data_port);
  const uint16_t ctrl_port = static_cast<uint16_t>(parsed->ctrl_port);

  std::string ss = kvqtest::run_capture({"/usr/bin/ss", "-uan"});
  EXPECT_TRUE(ss_lists(ss, data_port)) << ss;
  EXPECT_TRUE(ss_lists(ss, ctrl_port)) << ss;

  // The probe starts while the sender still announces and outlasts the stop, so it can see
  // announces on both sides of it.
  Child probe({tool("kvq-probe"), "discover", "--timeout", "2.9", "--name", "Foo", "--strict"});
  auto stop = sender.wait_json("stop_control", 4s);
  ASSERT_TRUE(stop);
  // The control socket gets 600 ms to close; the data socket must stay open through the same
  // moment.
  std::this_thread::sleep_for(600ms);
  ss = kvqtest::run_capture({"/usr/bin/ss", "-uan"});
  EXPECT_FALSE(ss_lists(ss, ctrl_port)) << "control port still open after the stop:\n" << ss;
  EXPECT_TRUE(ss_lists(ss, data_port)) << ss;

  ASSERT_EQ(probe.wait_exit(5s), 0) << probe.err_text();
  EXPECT_TRUE(probe.json_lines("violation").empty());
  // Both processes stamp with the wall clock of one host, so the times compare directly. Up to 500
  // ms after the stop is tolerated, but just the announces before it count towards the six.
  const uint64_t stop_wall = stop->at("wall_ns");
  size_t before = 0;
  for (auto& a : probe.json_lines("announce")) {
    EXPECT_EQ(a["name"], "Foo");
    EXPECT_EQ(a["ctrl_port"], ctrl_port);
    EXPECT_EQ(a["audio_only"], 0);
    uint64_t at = a["rx_wall_ns"];
    EXPECT_LT(at, stop_wall + 500'000'000) << "announce after the stop";
    before += at < stop_wall;
  }
  EXPECT_GE(before, 6u);
  EXPECT_EQ(sender.wait_exit(5s), 0);
}

TEST(KvqTools, ProbeReadsTheRingOfARawSender) {
  // The process id keeps the region name apart from those of tests running in parallel.
  const std::string name = "RingProbe-" + std::to_string(getpid());
  Child sender({tool("kvq-testsend"), "--name", name, "--width", "320", "--height", "180", "--hold", "1.5",
                "--status-every-ms", "100"});
  ASSERT_TRUE(sender.wait_json("ready", 3s));
  Child probe({tool("kvq-probe"), "shm", "--name", name, "--register", "--duration", "0.6", "--strict"});
  ASSERT_EQ(probe.wait_exit(5s), 0) << probe.err_text();
  // The probe has exited and its reader is joined, so all its lines are there and no waiting time
  // is needed.
  auto h = probe.wait_json("shm_header", 0ms);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->at("magic"), "0x4B565102");
  EXPECT_EQ(h->at("version"), 2);
  EXPECT_EQ(h->at("ready"), 1);
  EXPECT_EQ(h->at("closed"), 0);
  // 320 x 180 pixels at 1.5 bytes each make 86400, and the region size below is 16 x 86400 + 640.
  EXPECT_EQ(h->at("slot_size"), 86400);
  EXPECT_EQ(h->at("size"), 1383040);
  EXPECT_EQ(h->at("mode"), "600");
  EXPECT_EQ(h->at("name"), name);
  EXPECT_TRUE(sender.wait_line([](const std::string& l) { return l.find("info [KVQ] SHM receiver: 127.0.0.1:") == 0; }, 1s));
  // wait_line scans from the first line, so a status printed while the probe was still running
  // counts as well.
  EXPECT_TRUE(sender.wait_line(
      [](const std::string& l) {
        auto j = Child::parse(l);
        return j.is_object() && j.value("shm_receivers", 0) == 1;
      },
      1s));
  EXPECT_EQ(sender.wait_exit(5s), 0);
  EXPECT_EQ(access(("/dev/shm" + vorn::kvq::shm_region_name(name)).c_str(), F_OK), -1) << "removed at exit";
}

// tmpfs reserves nothing at ftruncate: without a room check a full /dev/shm turns the
// first write into SIGBUS.
TEST(KvqTools, NoRingWithoutRoomForIt) {
  const std::string name = "Roomless-" + std::to_string(getpid());
  // unshare gives the child its own mount namespace, so the 1 MiB tmpfs hides /dev/shm from this
  // child alone. Mounting needs the privilege for it. exec puts the tool in the shell's place, so
  // wait_exit sees the tool's own status. The ring would take 5530240 bytes, more than the 1048576
  // there are.
  Child sender({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                "mount -t tmpfs -o size=1m tmpfs /dev/shm && exec " + tool("kvq-testsend") + " --name " + name +
                    " --width 640 --height 360 --hold 0.3"});
  ASSERT_EQ(sender.wait_exit(5s), 0) << sender.err_text();
  auto ready = sender.wait_json("ready", 0ms);
  ASSERT_TRUE(ready) << "UDP goes on";
  EXPECT_FALSE(ready->at("shm_present").get<bool>());
  EXPECT_NE(sender.err_text().find("[KVQ-SHM] not enough room for '" + vorn::kvq::shm_region_name(name) + "': 5530240 bytes\n"),
            std::string::npos)
      << sender.err_text();
}
