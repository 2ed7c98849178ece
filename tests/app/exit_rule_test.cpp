// The exit rule through the real entry: close and exit requests against running jobs.
#include <gtest/gtest.h>

#include <thread>

#include "support/testhost.h"

using namespace vorn::testing;
using namespace std::chrono_literals;

namespace {

struct Started {
  TempDir home;
  Host host{HostOptions{.home = home.path().string()}};
  Started() { EXPECT_TRUE(host.start()); }
};

}  // namespace

TEST(ExitRule, CloseWithoutJobsEndsTheProgramWithoutAsking) {
  Started s;
  ASSERT_TRUE(s.host.call("close_window"));
  EXPECT_EQ(s.host.wait_exit(5s), 0);
  EXPECT_FALSE(s.host.wait_event("confirm-exit-jobs", 100ms));
}

TEST(ExitRule, RunningJobsWithWarningHoldTheCloseAndAsk) {
  Started s;
  s.host.call("start_test_job", {{"media", "a"}});
  s.host.call("start_test_job", {{"media", "b"}});
  ASSERT_TRUE(s.host.call("close_window"));
  auto count = s.host.wait_event("confirm-exit-jobs", 5s);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2);
  EXPECT_EQ(s.host.wait_exit(300ms), -1);  // still running
  // An exit request is held back too.
  ASSERT_TRUE(s.host.call("request_exit", {{"code", 0}}));
  EXPECT_TRUE(s.host.wait_event("confirm-exit-jobs", 5s));
  EXPECT_EQ(s.host.wait_exit(300ms), -1);
  // The restart code cannot be held back, but the console is still told. The program may
  // be gone before its answer is.
  (void)s.host.send("request_exit", {{"code", 2147483647}});
  EXPECT_TRUE(s.host.wait_event("confirm-exit-jobs", 5s));
  EXPECT_EQ(s.host.wait_exit(5s), 2147483647 & 0xFF);
}

TEST(ExitRule, WarningOffCancelsJobsAndClosesWithinAboutASecond) {
  Started s;
  s.host.call("set_warn_jobs_at_exit", {{"on", false}});
  s.host.call("start_test_job", {{"media", "obeys"}});
  s.host.call("start_test_job", {{"media", "stubborn"}, {"ignoreCancel", true}, {"secs", 10.0}});
  // Let the stubborn job get going: cancelled before it first ran, it would never run at all.
  std::this_thread::sleep_for(300ms);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.host.call("close_window"));
  EXPECT_EQ(s.host.wait_exit(5s), 0);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 900ms);  // it waited for the stubborn job
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(s.host.wait_event("confirm-exit-jobs", 10ms));
}
