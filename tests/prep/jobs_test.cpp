/*
 * Checks the running-job registry and its lock files against real child processes and coroutines.
 * Tests start jobs under a media id and a kind, cancel them by id or altogether, and poll the
 * running count to learn when they have gone. Job bodies report back through a promise or an
 * atomic counter owned by the test. Lock paths follow TMPDIR, so the fixture points it at a
 * scratch folder and clears leftover jobs before that folder goes. The last test writes lock
 * contents by hand to see which pids count as alive and which files the check deletes.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/process.h"
#include "prep/jobs.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace vorn;
using prep::JobKind;
namespace fs = std::filesystem;

namespace {

// Each test gets its own lock folder.
class Jobs : public ::testing::Test {
 protected:
  void SetUp() override {
    rt::start();
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // Jobs left behind by a failed assertion must end while TMPDIR and the scratch folder still
    // exist, so the wait comes before the variable is cleared.
    prep::cancel_all_jobs();
    wait_count(0, 2s);
    ::unsetenv("TMPDIR");
  }
  // Polls every 2 ms for exactly n jobs, so a count that jumps past n is not seen. The count is
  // read before the clock, so even a zero limit gets one look.
  static bool wait_count(size_t n, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (prep::running_job_count() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  void write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  vorn::testing::TempDir scratch_{"vorn-jobs"};
  // Read from scratch_, which must therefore stay declared above it: members are initialised in
  // declaration order.
  fs::path dir_ = scratch_.path();
};

// A job like the download and proxy jobs: a long child with its lock file.
rt::Task<void> sleeper_job(std::string media, std::promise<pid_t>* started) {
  ChildOptions o;
  o.argv = {"sleep", "30"};
  auto child = Child::spawn(o);
  if (!child) co_return;
  prep::JobLockFile lock(media, JobKind::Download, static_cast<uint32_t>(child->pid()));
  // Sent after the lock object is made, so a test holding the pid can read the lock file at once.
  started->set_value(child->pid());
  co_await child->wait();
}

// Counts in its body, not at creation, so a job refused or cancelled before it starts leaves the
// number unchanged.
rt::Task<void> counting_job(std::atomic<int>* ran) {
  ++*ran;
  co_return;
}

rt::Task<void> empty_job() { co_return; }

// Signal 0 delivers nothing and just tests the pid. A killed child that is not yet reaped still
// answers, so a false result shows that it was waited for too.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

TEST_F(Jobs, CancellingOneMediaKillsItsChildAndRemovesItsLockOnly) {
  std::promise<pid_t> a_started, b_started;
  prep::spawn_download_job("media-a", sleeper_job("media-a", &a_started));
  prep::spawn_download_job("media-b", sleeper_job("media-b", &b_started));
  pid_t a = a_started.get_future().get();
  pid_t b = b_started.get_future().get();
  auto lock_a = prep::job_lock_path("media-a", JobKind::Download);
  EXPECT_EQ(lock_a, (dir_ / "vorn-cart-job-media-a-download.lock").string());
  EXPECT_EQ(read(lock_a), std::to_string(a));
  EXPECT_EQ(prep::running_job_count(), 2u);

  prep::cancel_jobs_for_media("media-a");
  EXPECT_TRUE(wait_count(1, 500ms));
  EXPECT_FALSE(alive(a));
  EXPECT_FALSE(fs::exists(lock_a));
  EXPECT_TRUE(alive(b));
  EXPECT_TRUE(prep::job_lock_alive("media-b", JobKind::Download));

  prep::cancel_all_jobs();
  EXPECT_TRUE(wait_count(0, 500ms));
  EXPECT_FALSE(alive(b));
}

TEST_F(Jobs, ShortJobsLeaveNoEntriesAndCancelledBeforeStartNeverRun) {
  // Seven ids share 1000 jobs, so many entries have the same id and kind; reaching zero shows that
  // each one is removed.
  for (int i = 0; i < 1000; ++i) prep::start_job("m" + std::to_string(i % 7), JobKind::Thumb, empty_job());
  EXPECT_TRUE(wait_count(0, 1s));

  // Occupy every worker so new jobs stay queued, then cancel them before they can run.
  std::atomic<int> ran{0};
  std::atomic<bool> release{false};
  std::atomic<int> parked{0};
  // Has to match the pool's thread count: with fewer blockers a free thread could run the queued
  // jobs, with more the loop on parked would never end.
  int workers = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  for (int w = 0; w < workers; ++w)
    boost::asio::post(rt::io(), [&] {
      ++parked;
      while (!release) std::this_thread::sleep_for(1ms);
    });
  while (parked < workers) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 5; ++i) prep::start_job("queued", JobKind::Proxy, counting_job(&ran));
  // Jobs still waiting for a thread count as running.
  EXPECT_EQ(prep::running_job_count(), 5u);
  prep::cancel_jobs_for_media("queued");
  release = true;
  EXPECT_TRUE(wait_count(0, 1s));
  EXPECT_EQ(ran, 0);
}

// One job per item and kind where the starter asks for it: a second is dropped unstarted; an
// other item or kind, or the same once the first has gone, starts.
TEST_F(Jobs, StartIfIdleRefusesASecondJobOfTheItemAndKind) {
  std::promise<pid_t> started;
  ASSERT_TRUE(prep::start_job_if_idle("m", JobKind::Download, sleeper_job("m", &started)));
  const pid_t first = started.get_future().get();
  std::atomic<int> ran{0};
  EXPECT_FALSE(prep::start_job_if_idle("m", JobKind::Download, counting_job(&ran)));
  EXPECT_TRUE(prep::job_running("m", JobKind::Download));
  EXPECT_FALSE(prep::job_running("m", JobKind::Proxy));
  EXPECT_TRUE(prep::start_job_if_idle("m", JobKind::Proxy, counting_job(&ran)));
  EXPECT_TRUE(prep::start_job_if_idle("n", JobKind::Download, counting_job(&ran)));
  // The two counting jobs end and the sleeper stays, so the count settles at 1. ran is then 2, not
  // 3, because the refused job never ran.
  EXPECT_TRUE(wait_count(1, 1s));
  EXPECT_EQ(ran, 2);
  EXPECT_TRUE(alive(first));

  prep::cancel_jobs_for_media("m");
  EXPECT_TRUE(wait_count(0, 1s));
  EXPECT_TRUE(prep::start_job_if_idle("m", JobKind::Download, counting_job(&ran)));
  EXPECT_TRUE(wait_count(0, 1s));
  EXPECT_EQ(ran, 3);
}

TEST_F(Jobs, LockPathFollowsTmpdir) {
  struct Case {
    const char* tmpdir;  // nullptr: unset
    const char* expect;
  };
  for (const Case& c : {Case{nullptr, "/tmp/vorn-cart-job-X-download.lock"},
                        Case{"/var/tmp/", "/var/tmp/vorn-cart-job-X-download.lock"},
                        Case{"/var/tmp", "/var/tmp/vorn-cart-job-X-download.lock"},
                        Case{"", "vorn-cart-job-X-download.lock"}}) {
    if (c.tmpdir) ::setenv("TMPDIR", c.tmpdir, 1);
    else ::unsetenv("TMPDIR");
    EXPECT_EQ(prep::job_lock_path("X", JobKind::Download), c.expect) << (c.tmpdir ? c.tmpdir : "unset");
  }
  ::setenv("TMPDIR", "/tmp", 1);
  // An id that would leave the folder stays inside it.
  EXPECT_EQ(prep::job_lock_path("../../etc/x", JobKind::Proxy), "/tmp/vorn-cart-job-.._.._etc_x-proxy.lock");
  ::setenv("TMPDIR", dir_.c_str(), 1);
}

TEST_F(Jobs, LockLivenessTable) {
  pid_t live = ::fork();
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  pid_t other = ::fork();  // a process of another user
  if (other == 0) {
    if (::setuid(65534) != 0) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  std::this_thread::sleep_for(20ms);

  struct Case {
    std::string content;
    bool alive;
    // Whether the file is still there after the check, which deletes a lock it finds stale.
    bool kept;
  };
  std::string l = std::to_string(live);
  // 4294967296 is 2^32 and does not fit 32 bits unsigned. 4294967295 does fit, but turns into -1
  // as a signed 32-bit pid, so a range check on the unsigned value alone would let it through.
  std::vector<Case> cases = {
      {l, true, true},
      {" " + l + "\n", true, true},
      {"+" + l, true, true},
      {"\xC2\xA0" + l + "\xE2\x80\x83", true, true},  // Unicode spaces around it
      {std::to_string(other), true, true},            // EPERM counts as alive
      {std::to_string(dead), false, false},
      {"", false, false},
      {"-5", false, false},
      {"42a", false, false},
      {"+", false, false},
      {"4294967296", false, false},
      {"4294967295", false, false},  // would be kill(-1, 0)
      {"0", false, false},           // would be our own process group
      {"\xFF" "42", false, true},    // not UTF-8: left alone
  };
  for (const auto& c : cases) {
    write("vorn-cart-job-m-proxy.lock", c.content);
    // Must run before the existence check below, because this call is what deletes a stale file.
    EXPECT_EQ(prep::job_lock_alive("m", JobKind::Proxy), c.alive) << "content: " << c.content;
    EXPECT_EQ(fs::exists(dir_ / "vorn-cart-job-m-proxy.lock"), c.kept) << "content: " << c.content;
  }
  // The last row's file was kept, and a folder cannot be made under a name already taken.
  fs::remove(dir_ / "vorn-cart-job-m-proxy.lock");
  EXPECT_FALSE(prep::job_lock_alive("m", JobKind::Proxy));  // missing
  fs::create_directory(dir_ / "vorn-cart-job-m-proxy.lock");
  EXPECT_FALSE(prep::job_lock_alive("m", JobKind::Proxy));  // a folder: unreadable, left alone
  EXPECT_TRUE(fs::exists(dir_ / "vorn-cart-job-m-proxy.lock"));

  // A symlink planted at the name is replaced, never written through.
  write("target", "keep");
  fs::create_symlink(dir_ / "target", dir_ / "vorn-cart-job-m-download.lock");
  prep::write_job_lock("m", JobKind::Download, 4242);
  EXPECT_EQ(read(dir_ / "target"), "keep");
  EXPECT_FALSE(fs::is_symlink(dir_ / "vorn-cart-job-m-download.lock"));
  EXPECT_EQ(read(dir_ / "vorn-cart-job-m-download.lock"), "4242");

  ::kill(live, SIGKILL);
  ::kill(other, SIGKILL);
  ::waitpid(live, nullptr, 0);
  ::waitpid(other, nullptr, 0);
}
