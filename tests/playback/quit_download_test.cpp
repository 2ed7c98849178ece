// quit_app with a real download job running: the sleeping fake yt-dlp is killed and its
// lock removed when the jobs are killed, and lives on when they are left running.
#include <signal.h>

#include <cerrno>

#include "prep/download_host.h"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;

class QuitDownload : public DownloadHost {
 protected:
  fs::path pid_file() const { return home_->path() / "yt-dlp.pid"; }
  pid_t child = -1;
  fs::path lock;

  // Starts the host with one download whose yt-dlp sleeps; waits for its pid and lock.
  void start_download() {
    seed(seed_state({seed_scene("s")}));
    install_fake();
    start_with({{"FAKE_YTDLP_DOWNLOAD", "slow"}, {"FAKE_YTDLP_PIDFILE", pid_file().string()}});
    const std::string id = ok("add_remote_media", {{"url", "http://127.0.0.1:9/slow.mp4"}})["id"].get<std::string>();
    lock = tmp_dir() / ("vorn-cart-job-" + id + "-download.lock");
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file()) && fs::exists(lock); }, 10s));
    child = std::stoi(read_file(pid_file()));
  }
  bool child_gone() const { return ::kill(child, 0) != 0 && errno == ESRCH; }
  void TearDown() override {
    if (child > 0 && !child_gone()) ::kill(child, SIGKILL);
  }
};

TEST_F(QuitDownload, KillingTheJobsEndsYtDlpAndRemovesItsLock) {
  start_download();
  const auto t0 = std::chrono::steady_clock::now();
  host_->send("quit_app", {{"kill", true}});
  EXPECT_EQ(host_->wait_exit(5s), 0);
  // The job is gone as soon as it is killed: the quit does not wait out its second of polls.
  // (The rest is slack for a loaded machine's exit.)
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
  host_.reset();
  EXPECT_TRUE(eventually([&] { return child_gone(); }, 2s));
  EXPECT_FALSE(fs::exists(lock));
}

TEST_F(QuitDownload, LeavingTheJobsRunningLeavesYtDlpAlive) {
  start_download();
  host_->send("quit_app", {{"kill", false}});
  // Within the five seconds: the fake download sleeps 30, and the quit never waits for it.
  EXPECT_EQ(host_->wait_exit(5s), 0);
  host_.reset();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(child_gone());
}

}  // namespace
}  // namespace vorn::testing
