// The clipboard write against a real X server (Xvfb), read back with xclip.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "support/testhost.h"

using namespace vorn::testing;
using namespace std::chrono_literals;

namespace {

std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace

TEST(Clipboard, BothSelectionsHoldTheTextUnderX) {
  if (::system("command -v Xvfb >/dev/null && command -v xclip >/dev/null") != 0) GTEST_SKIP() << "no Xvfb/xclip";
  const std::string display = ":" + std::to_string(150 + ::getpid() % 700);
  pid_t xvfb = ::fork();
  if (xvfb == 0) {
    ::execlp("Xvfb", "Xvfb", display.c_str(), "-nolisten", "tcp", "-screen", "0", "320x200x24", nullptr);
    ::_exit(127);
  }
  // Wait for the server to answer.
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = ::system(("DISPLAY=" + display + " xclip -o -selection clipboard >/dev/null 2>&1; "
                   "DISPLAY=" + display + " xdpyinfo >/dev/null 2>&1").c_str()) == 0;
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << "Xvfb did not start";

  TempDir home;
  Host h({.home = home.path().string(), .env = {{"DISPLAY", display}}});
  ASSERT_TRUE(h.start());
  const std::string text = "clip \xE2\x80\x94 \"quoted\" line";
  auto r = h.call("write_clipboard", {{"text", text}});
  ASSERT_TRUE(r && r->contains("ok")) << (r ? r->dump() : "no reply");
  for (const char* sel : {"clipboard", "primary"}) {
    std::string got;
    for (int i = 0; i < 40 && got != text; ++i) {
      got = run_capture("DISPLAY=" + display + " timeout 2 xclip -o -selection " + sel + " 2>/dev/null");
      if (got != text) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(got, text) << sel;
  }
  h.kill();
  ::kill(xvfb, SIGTERM);
  ::waitpid(xvfb, nullptr, 0);
}
