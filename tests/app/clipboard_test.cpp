// The clipboard write against a real X server (Xvfb), read back with xclip.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "support/testhost.h"
#include "support/xvfb.h"

using namespace vorn::testing;
using namespace std::chrono_literals;


TEST(Clipboard, BothSelectionsHoldTheTextUnderX) {
  // Both tools are external programs, so their absence skips the test instead of failing it.
  if (!Xvfb::available() || std::system("command -v xclip >/dev/null") != 0) GTEST_SKIP() << "no Xvfb/xclip";
  Xvfb x;
  ASSERT_TRUE(x.start());
  const std::string display = x.display();
  TempDir home;
  Host h({.home = home.path().string(), .env = {{"DISPLAY", display}}});
  ASSERT_TRUE(h.start());
  // The three escaped bytes are one UTF-8 dash; with the quotes they show that encoding and JSON
  // escaping survive the trip.
  const std::string text = "clip \xE2\x80\x94 \"quoted\" line";
  auto r = h.call("write_clipboard", {{"text", text}});
  ASSERT_TRUE(r && r->contains("ok")) << (r ? r->dump() : "no reply");
  for (const char* sel : {"clipboard", "primary"}) {
    std::string got;
    // Each selection gets up to 40 reads, and `timeout` bounds one that gets no answer. The host
    // stays running until both are read.
    for (int i = 0; i < 40 && got != text; ++i) {
      got = x.run(std::string("timeout 2 xclip -o -selection ") + sel);
      if (got != text) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(got, text) << sel;
  }
  h.kill();
}
