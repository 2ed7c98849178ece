// The real program under a private X server: the window's size, minimum and icon.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>

#include "support/testhost.h"
#include "support/xvfb.h"

using namespace vorn::testing;
using namespace std::chrono_literals;

TEST(WindowStartup, MainWindowHasItsSizeMinimumAndIcon) {
  if (!Xvfb::available()) GTEST_SKIP() << "no Xvfb";
  Xvfb x;
  ASSERT_TRUE(x.start());
  TempDir home, xdg;
  ::chmod(xdg.path().c_str(), 0700);
  Host app({.program = VORN_MAIN_BINARY,
            .home = home.path().string(),
            .env = {{"DISPLAY", x.display()}, {"XDG_RUNTIME_DIR", xdg.path().string()}}});
  ASSERT_TRUE(app.start());
  std::string id;
  // A loaded machine can take a while to start the program's window.
  for (int i = 0; i < 600 && id.empty(); ++i) {
    std::smatch m;
    std::string tree = x.run("xwininfo -root -tree");
    if (std::regex_search(tree, m, std::regex(R"((0x[0-9a-f]+) "VORN Ziru".*1280x800)"))) id = m[1];
    if (id.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(id.empty()) << x.run("xwininfo -root -tree");
  // What `read` gives once it holds `want`, or its last output after `tries` reads 20 ms
  // apart: the window can show in the tree a moment before its properties are set on it, and
  // the program logs the icon after it has set it.
  auto polled = [](const std::function<std::string()>& read, const std::string& want, int tries) {
    std::string out;
    for (int i = 0; i < tries && out.find(want) == std::string::npos; ++i) {
      out = read();
      if (out.find(want) == std::string::npos) std::this_thread::sleep_for(20ms);
    }
    return out;
  };
  auto property = [&](const std::string& args, const std::string& want) {
    return polled([&] { return x.run("xprop -id " + id + " " + args); }, want, 100);
  };
  const std::string hints = property("WM_NORMAL_HINTS", "minimum size: 800 by 600");
  EXPECT_NE(hints.find("minimum size: 800 by 600"), std::string::npos) << hints;
  // The first two cells: width and height.
  const std::string icon = property("-f _NET_WM_ICON 32c '=$0,$1' _NET_WM_ICON", "=512,512");
  EXPECT_NE(icon.find("=512,512"), std::string::npos) << icon;
  const std::string log = polled([&] { return read_file(home.path() / ".local/share/vorn-ziru/vorn-ziru.log"); },
                                  "_NET_WM_ICON set (512x512)", 250);
  EXPECT_NE(log.find("_NET_WM_ICON set (512x512)"), std::string::npos) << log;
  app.kill();
}
