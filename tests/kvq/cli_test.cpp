// The test vehicles end to end: kvq-testsend as the sender, kvq-probe as the receiver.
#include <gtest/gtest.h>


#include "child.h"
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
  Child sender({tool("kvq-testsend"), "--name", "Foo", "--width", "320", "--height", "180", "--hold", "3.2",
                "--stop-after", "2"});
  auto ready = sender.wait_line([](const std::string& l) { return l.find("[KVQ] sender") != std::string::npos; }, 3s);
  ASSERT_TRUE(ready);
  auto parsed = kvqtest::parse_ready_line(*ready, "Foo", 320, 180);
  ASSERT_TRUE(parsed) << *ready;
  const uint16_t data_port = static_cast<uint16_t>(parsed->data_port);
  const uint16_t ctrl_port = static_cast<uint16_t>(parsed->ctrl_port);

  std::string ss = kvqtest::run_capture({"/usr/bin/ss", "-uan"});
  EXPECT_TRUE(ss_lists(ss, data_port)) << ss;
  EXPECT_TRUE(ss_lists(ss, ctrl_port)) << ss;

  Child probe({tool("kvq-probe"), "discover", "--timeout", "2.9", "--strict"});
  auto stop = sender.wait_json("stop_control", 4s);
  ASSERT_TRUE(stop);
  std::this_thread::sleep_for(600ms);
  ss = kvqtest::run_capture({"/usr/bin/ss", "-uan"});
  EXPECT_FALSE(ss_lists(ss, ctrl_port)) << "control port still open after the stop:\n" << ss;
  EXPECT_TRUE(ss_lists(ss, data_port)) << ss;

  ASSERT_EQ(probe.wait_exit(5s), 0) << probe.err_text();
  EXPECT_TRUE(probe.json_lines("violation").empty());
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
