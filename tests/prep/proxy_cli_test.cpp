// The proxy subcommand of vorn-mediacheck, run as its own process with a private TMPDIR: the
// printed path, reuse, the fallback warning in the log format, and the job lock file that names
// the running ffmpeg (while it runs, and gone after success, failure and a cancel), and the
// old proxy that a failed or cancelled remake leaves as it was.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "core/process.h"
#include "media_fixtures.h"

using namespace prep_test;

namespace {

struct Cli {
  TempDir s;
  std::string bin = s.str("bin");
  std::string tmp = s.str("tmp");
  Cli() { fs::create_directories(tmp); }

  vorn::ChildOptions options(const std::vector<std::string>& args) const {
    vorn::ChildOptions o;
    o.argv = {"/usr/bin/env", "PATH=" + bin + ":" + real_tools_dir(), "TMPDIR=" + tmp,
              std::string(VORN_TOOLS_DIR) + "/vorn-mediacheck", "proxy"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.out = vorn::ChildStream::Pipe;
    o.err = vorn::ChildStream::Pipe;
    return o;
  }
  vorn::ChildOutput run(const std::vector<std::string>& args) const {
    auto r = run_task(vorn::run_child(options(args)));
    if (!r.ok()) ADD_FAILURE() << r.error().alternate();
    return r.ok() ? std::move(*r) : vorn::ChildOutput{};
  }
  std::string lock() const { return tmp + "/vorn-cart-job-A-proxy.lock"; }
};

vorn::rt::Task<vorn::ChildOutput> finish(vorn::Child& c) {
  vorn::ChildOutput out;
  out.out = co_await vorn::read_all(c.stdout_pipe());
  out.err = co_await vorn::read_all(c.stderr_pipe());
  out.status = co_await c.wait();
  co_return out;
}

// Waits (bounded, 20 s: a loaded machine starts the tool and its ffmpeg slowly) for a file to
// appear with content; returns the content.
std::string wait_for_file(const std::string& path) {
  for (int i = 0; i < 2000; ++i) {
    std::string text = read_file(path);
    if (!text.empty()) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

TEST(ProxyCli, PrintsThePathAndReusesIt) {
  Cli cli;
  write_recording_tool(cli.bin, "ffmpeg");
  auto first = cli.run({"A", media("v25.mp4"), cli.s.str("P"), "libx264", "320", "240"});
  ASSERT_TRUE(first.status.success()) << first.out << first.err;
  EXPECT_EQ(first.out, "\"" + cli.s.str("P/A_proxy.mp4") + "\"\n");
  auto second = cli.run({"A", media("v25.mp4"), cli.s.str("P"), "libx264", "320", "240"});
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(recorded_runs(cli.bin, "ffmpeg").size(), 1u);
  EXPECT_FALSE(fs::exists(cli.lock()));
}

TEST(ProxyCli, FallbackWarningInTheLogFormat) {
  Cli cli;
  auto r = cli.run({"A", media("v25.mp4"), cli.s.str("P"), "h264_nvenc", "320", "240"});
  ASSERT_TRUE(r.status.success()) << r.out << r.err;
  EXPECT_EQ(r.out, "\"" + cli.s.str("P/A_proxy.mp4") + "\"\n");
  const std::string want = " [WARN] [proxy] hardware encoder 'h264_nvenc' failed for " + media("v25.mp4") +
                           "; fell back to software 'libx264'\n";
  auto at = r.err.find(want);
  ASSERT_NE(at, std::string::npos) << r.err;
  ASSERT_GE(at, 8u);
  EXPECT_EQ(r.err[at - 6], ':');  // HH:MM:SS before the level
  EXPECT_EQ(r.err[at - 3], ':');
}

TEST(ProxyCli, LockNamesTheRunningFfmpegAndGoesAfterEveryEnding) {
  struct Case {
    std::string name;
    std::string after_sleep;  // what the slow shim does once it has slept
    std::vector<std::string> extra;
    std::string out_prefix;
  };
  const std::vector<Case> cases = {
      {"success", "exec " + real_tools_dir() + "/ffmpeg \"$@\"", {}, "\""},
      {"failure", "echo broken >&2; exit 1", {"--remake"}, "error: ffmpeg failed for "},
      {"cancel", "exec " + real_tools_dir() + "/ffmpeg \"$@\"", {"--cancel-after-ms", "3000", "--remake"},
       "error: cancelled"},
  };
  for (const auto& c : cases) {
    Cli cli;
    // What a remake that fails or is cancelled must leave as it was.
    const std::string old_proxy = cli.s.str("P/A_proxy.mp4");
    const bool remake = c.extra.size() && c.extra.back() == "--remake";
    if (remake) {
      fs::create_directories(cli.s.str("P"));
      fs::copy_file(media("v30.mp4"), old_proxy);
    }
    const std::string pid_file = cli.s.str("shim.pid");
    // The cancel comes once ffmpeg runs, even on a busy machine where starting it takes a while.
    const std::string nap = c.name == "cancel" ? "8" : "1.5";
    write_fake_tool(cli.bin, "ffmpeg", "printf %s $$ > '" + pid_file + "'; sleep " + nap + "; " + c.after_sleep);
    std::vector<std::string> args = {"A", media("v25.mp4"), cli.s.str("P"), "libx264", "160", "120"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    vorn::rt::start();
    auto child = vorn::Child::spawn(cli.options(args));
    ASSERT_TRUE(child.ok()) << child.error().alternate();

    const std::string pid = wait_for_file(pid_file);
    ASSERT_FALSE(pid.empty()) << c.name;
    EXPECT_EQ(wait_for_file(cli.lock()), pid) << c.name;  // digits only, no line end

    auto done = run_task(finish(*child));
    EXPECT_TRUE(done.out.starts_with(c.out_prefix)) << c.name << ": " << done.out << done.err;
    EXPECT_FALSE(fs::exists(cli.lock())) << c.name;
    EXPECT_NE(::kill(std::stoi(pid), 0), 0) << c.name << ": ffmpeg outlived its run";
    EXPECT_FALSE(fs::exists(old_proxy + ".tmp")) << c.name;
    if (remake) {
      EXPECT_EQ(read_file(old_proxy), read_file(media("v30.mp4"))) << c.name;
    }
  }
}

}  // namespace
