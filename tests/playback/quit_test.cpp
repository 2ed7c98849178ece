// quit_app through the real start-up: the exit status and how long the exit takes with no
// job, a job that stops when cancelled, one deaf to cancellation, and jobs left running.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kvq/shm.h"
#include "library/library_host.h"
#include "support/sanitizer_time.h"

namespace vorn::testing {
namespace {

using Clock = std::chrono::steady_clock;
using test_support::scaled;

template <class Pred>
bool eventually_true(Pred done) {
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class QuitHost : public LibraryHost {
 protected:
  void SetUp() override { seed_and_start(seed_state({seed_scene("s")})); }
  void start_job(bool ignore_cancel, double secs = 30) {
    ok("start_test_job", {{"kind", "download"}, {"ignoreCancel", ignore_cancel}, {"secs", secs}});
    ASSERT_EQ(ok("job_count"), 1);
  }
  // Seconds from the request to the process's end; the exit status in `status`.
  double quit(const json& args, int& status) {
    // Timed from a settled program: a quit sent during start-up first waits for it to end.
    // (get_receivers answers once the outputs are up.)
    (void)host_->call("get_receivers");
    const auto t0 = Clock::now();
    host_->send("quit_app", args);
    status = host_->wait_exit(std::chrono::seconds(5));
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
};

TEST_F(QuitHost, KillWithoutJobsExitsAtOnce) {
  int status = -1;
  EXPECT_LT(quit({{"kill", true}}, status), scaled(0.5));
  EXPECT_EQ(status, 0);
}

TEST_F(QuitHost, KillEndsACancellableJobAndExitsSoonAfter) {
  start_job(false);
  int status = -1;
  EXPECT_LT(quit({{"kill", true}}, status), scaled(0.6));
  EXPECT_EQ(status, 0);
}

TEST_F(QuitHost, KillWaitsAboutASecondForAJobDeafToCancellation) {
  // Long enough to outlast a slow start-up on a busy machine: a job already over exits at once.
  start_job(true, 30);
  // Its body under way: a job cancelled before a worker has taken it up is simply over (seen
  // on a busy machine: the program left at once).
  std::this_thread::sleep_for(std::chrono::duration<double>(scaled(0.3)));
  int status = -1;
  const double secs = quit({{"kill", true}}, status);
  EXPECT_GE(secs, 0.99);
  EXPECT_LT(secs, 1.0 + scaled(0.6));
  EXPECT_EQ(status, 0);
}

TEST_F(QuitHost, LeavingJobsRunningExitsAtOnce) {
  start_job(true, 4);
  int status = -1;
  EXPECT_LT(quit({{"kill", false}}, status), scaled(0.5));
  EXPECT_EQ(status, 0);
}

TEST_F(QuitHost, BadArgumentsConfirmNothing) {
  for (const json& bad : {json::object(), json{{"kill", "yes"}}, json{{"kill", nullptr}}})
    EXPECT_EQ(err("quit_app", bad).rfind("invalid args `kill` for command `quit_app`", 0), 0u) << bad;
  start_job(false);
  ok("set_warn_jobs_at_exit", {{"on", true}});
  ok("close_window");
  auto asked = host_->wait_event("confirm-exit-jobs", std::chrono::seconds(2));
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked, 1);
  EXPECT_EQ(host_->wait_exit(std::chrono::milliseconds(100)), -1);  // still running
}

class QuitShm : public LibraryHost {};

TEST_F(QuitShm, TheProcesssSharedMemoryRegionsAreGoneAfterTheExit) {
  State st = seed_state({seed_scene("s")});
  st.settings->announce_name = "Quit " + std::to_string(::getpid());
  seed_and_start(st);
  std::vector<fs::path> regions;
  for (const auto& name : {st.settings->announce_name, st.settings->announce_name + " Audio"})
    regions.push_back(fs::path("/dev/shm") / kvq::shm_region_name(name).substr(1));
  auto any_left = [&] {
    for (const auto& r : regions)
      if (fs::exists(r)) return true;
    return false;
  };
  ASSERT_TRUE(eventually_true(any_left));  // the video stream offers its region
  host_->send("quit_app", {{"kill", true}});
  ASSERT_EQ(host_->wait_exit(std::chrono::seconds(5)), 0);
  EXPECT_FALSE(any_left());
}

}  // namespace
}  // namespace vorn::testing
