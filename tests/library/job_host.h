#pragma once
// A library test whose commands start or cancel background jobs: a private TMPDIR for the
// job lock files, an ffmpeg that can be made never to finish, and jobs cancelled (their
// children killed) before the host ends.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "library_host.h"

namespace vorn::testing {

// Repeats `done` every 10 ms until it holds or `limit` has passed.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class JobHost : public LibraryHost {
 protected:
  fs::path tmp_dir() const { return home_->path() / "tmp"; }
  fs::path proxy_lock(const std::string& id) const { return tmp_dir() / ("vorn-cart-job-" + id + "-proxy.lock"); }

  // A folder whose ffmpeg makes no proxy and never ends; the encoder listing at start-up
  // is the real one's.
  fs::path stuck_ffmpeg() const {
    const fs::path tools = home_->path() / "tools";
    touch(tools / "ffmpeg", "#!/bin/sh\ncase \" $* \" in *\" -encoders \"*) exec /usr/bin/ffmpeg \"$@\";; esac\n"
                            "exec sleep 30\n");
    fs::permissions(tools / "ffmpeg", fs::perms::owner_all);
    return tools;
  }

  // PATH led by `tools_first` when given.
  void start_private(const std::optional<fs::path>& tools_first = std::nullopt) {
    fs::create_directories(tmp_dir());
    HostOptions o{.home = home_->path().string(), .env = {{"TMPDIR", tmp_dir().string()}}};
    if (tools_first) o.env["PATH"] = tools_first->string() + ":" + std::getenv("PATH");
    host_ = std::make_unique<Host>(o);
    ASSERT_TRUE(host_->start());
  }

  void TearDown() override {
    if (!host_) return;
    ok("set_warn_jobs_at_exit", {{"on", false}});
    host_->send("close_window");
    host_->wait_exit(std::chrono::seconds(5));
  }

  std::size_t job_count() { return ok("job_count").get<std::size_t>(); }
};

}  // namespace vorn::testing
