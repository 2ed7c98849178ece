/*
 * Tests address parsing and the navigation guard that depends on it. parse_url yields a scheme, an
 * optional host and a normalised text, and the guard decides from that result whether the web view
 * may go there. GuardFixture runs the guard on a headless shell and records what it emits to the
 * page and to the back end. A refused http or https address is reported to both, while other
 * refused addresses are dropped silently.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/headless.h"
#include "shell/nav_guard.h"
#include "shell/url.h"

namespace vorn::shell {
namespace {

TEST(Url, ParsesTheWayTheWebViewDoes) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;  // nullptr: no host
    const char* serialized;
  };
  const Case cases[] = {
      {"vorn://localhost/", "vorn", "localhost", "vorn://localhost/"},
      {"vorn://localhost", "vorn", "localhost", "vorn://localhost"},
      {"VORN://LocalHost/x", "vorn", "LocalHost", "vorn://LocalHost/x"},  // opaque host keeps its case
      {"HTTP://EXAMPLE.COM", "http", "example.com", "http://example.com/"},
      {"https://Example.com:443/a/./b/../c?q=1 2#frag", "https", "example.com", "https://example.com/a/c?q=1%202#frag"},
      {"http://localhost:7878/files/x.mp4", "http", "localhost", "http://localhost:7878/files/x.mp4"},
      {"http://user:pw@host:80\\a\\b", "http", "host", "http://user:pw@host/a/b"},
      {"http://0x7f.1/", "http", "127.0.0.1", "http://127.0.0.1/"},
      {"http://localhost./", "http", "localhost.", "http://localhost./"},
      {"http://[::1]:8080/", "http", "[::1]", "http://[::1]:8080/"},
      {"  http://a.b/ü  ", "http", "a.b", "http://a.b/%C3%BC"},
      {"file:///tmp/a%20b", "file", "", "file:///tmp/a%20b"},
      {"file://localhost/x", "file", "", "file:///x"},
      {"about:blank", "about", nullptr, "about:blank"},
      {"data:text/html,<b>", "data", nullptr, "data:text/html,<b>"},
      {"ftp://ftp.example.org/pub", "ftp", "ftp.example.org", "ftp://ftp.example.org/pub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parse_url(c.in);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->scheme, c.scheme);
    // No host and an empty host are different results: about:blank has none, while a file address
    // has one that is empty.
    if (c.host) {
      ASSERT_TRUE(u->host.has_value());
      EXPECT_EQ(*u->host, c.host);
    } else {
      EXPECT_FALSE(u->host.has_value());
    }
    EXPECT_EQ(u->serialized, c.serialized);
  }
}

TEST(Url, RejectsWhatIsNoAbsoluteAddress) {
  // Port 99999 is above 65535, and 0x100000000 is 2 to the 32nd, one more than an IPv4 address can
  // hold.
  for (const char* in : {"", "/relative", "no-colon", "1http://x/", "http://", "http://a b/", "http://host:99999/",
                         "http://host:8x/", "http://0x100000000/"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(parse_url(in).has_value());
  }
}

struct Captured {
  std::vector<std::string> page_events;
  std::vector<std::string> backend_payloads;
};

// A shell whose "page" and back end record what the guard emitted.
struct GuardFixture : ::testing::Test {
  // `shell` must stay declared before `guard`, because members are initialised in declaration
  // order and the guard is made from the shell.
  HeadlessShell shell;
  Captured got;
  NavigationHandler guard = navigation_guard(shell);

  void SetUp() override {
    ASSERT_TRUE(shell.create_window(WindowConfig{}).ok());
    // Event name and payload are joined into one string, so a single comparison checks both along
    // with the number of events.
    shell.set_page_sink([this](std::string_view ev, const std::string& payload) {
      got.page_events.push_back(std::string(ev) + " " + payload);
    });
    shell.listen(std::string(kUrlDroppedEvent), [this](const std::string& p) { got.backend_payloads.push_back(p); });
  }
  bool navigate(const char* address) {
    auto u = parse_url(address);
    EXPECT_TRUE(u.has_value()) << address;
    // An address that does not parse never reaches the guard and counts as refused, but the
    // expectation above has already failed the test by then.
    return u && guard(*u);
  }
};

TEST_F(GuardFixture, DecisionTable) {
  struct Case {
    const char* address;
    bool allowed;
    const char* reported;  // payload of "url-dropped", nullptr when nothing is emitted
  };
  const Case cases[] = {
      {"vorn://localhost/", true, nullptr},
      {"vorn://localhost/index.html?x#y", true, nullptr},
      {"http://localhost:7878/preview/frame", true, nullptr},
      {"https://localhost/", true, nullptr},
      {"https://www.youtube.com/watch?v=abc", false, "\"https://www.youtube.com/watch?v=abc\""},
      {"HTTP://EXAMPLE.COM", false, "\"http://example.com/\""},
      {"http://127.0.0.1:7878/", false, "\"http://127.0.0.1:7878/\""},
      {"http://localhost.localdomain/", false, "\"http://localhost.localdomain/\""},
      {"http://a.localhost/", false, "\"http://a.localhost/\""},
      {"http://localhost./", false, "\"http://localhost./\""},
      {"http://example.com/\"quote\"", false, "\"http://example.com/%22quote%22\""},
      {"vorn://other/", false, nullptr},
      {"VORN://LOCALHOST/", false, nullptr},
      {"file:///etc/passwd", false, nullptr},
      {"file://localhost/etc/passwd", false, nullptr},
      {"about:blank", false, nullptr},
      {"ftp://example.com/", false, nullptr},
      {"data:text/html,hi", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // One fixture serves the whole table, so the events of the previous row have to be cleared.
    got = {};
    EXPECT_EQ(navigate(c.address), c.allowed);
    if (c.reported) {
      EXPECT_EQ(got.page_events, std::vector<std::string>{std::string("url-dropped ") + c.reported});
      EXPECT_EQ(got.backend_payloads, std::vector<std::string>{c.reported});
    } else {
      EXPECT_TRUE(got.page_events.empty());
      EXPECT_TRUE(got.backend_payloads.empty());
    }
  }
}

TEST_F(GuardFixture, EveryDropIsReportedAndRefusedEvenWithNoPage) {
  EXPECT_FALSE(navigate("https://vimeo.com/1"));
  EXPECT_FALSE(navigate("https://vimeo.com/1"));
  // The same address twice gives two reports; repeats are not merged.
  EXPECT_EQ(got.page_events.size(), 2u);
  // With the window gone the emission reaches no page; the navigation stays refused.
  shell.set_page_sink([](std::string_view, const std::string&) { throw std::runtime_error("page gone"); });
  // The page sink now throws, and the guard must still return its refusal. An exception escaping
  // from it would fail the test.
  EXPECT_FALSE(navigate("https://vimeo.com/2"));
}

}  // namespace
}  // namespace vorn::shell
