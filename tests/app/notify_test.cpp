// "vorn-notify": the payload's exact bytes, delivery to pages and back-end listeners in call
// order, and the same through the test host's event lines.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "model/notify.h"
#include "shell/headless.h"
#include "support/testhost.h"

namespace {

using Seen = std::vector<std::pair<std::string, std::string>>;

// The key order is source, severity, message, which is not alphabetical. nlohmann::json sorts its
// keys by default and would put message first, so the texts are compared as bytes, not as parsed
// JSON.
TEST(Notify, PayloadIsCompactInKeyOrderWithTextsEscaped) {
  struct Case {
    vorn::NotifyPayload p;
    const char* json;
  } cases[] = {
      {{"Download", "error", "yt-dlp failed"}, R"({"source":"Download","severity":"error","message":"yt-dlp failed"})"},
      {{"OBS", "info", ""}, R"({"source":"OBS","severity":"info","message":""})"},
      {{"Proxy", "warning", "a \"b\" \\ c\nd\r\te"},
       R"({"source":"Proxy","severity":"warning","message":"a \"b\" \\ c\nd\r\te"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(vorn::serialize_notify_payload(c.p), c.json);
}

TEST(Notify, ReachesPagesThenListenersInCallOrder) {
  vorn::shell::HeadlessShell sh;
  std::mutex mu;
  Seen seen;
  // Pages and listener write to the same vector, which is what makes their relative order visible.
  // The lock covers callbacks that arrive on another thread.
  sh.set_page_sink([&](std::string_view ev, const std::string& payload) {
    std::lock_guard l(mu);
    seen.emplace_back("page " + std::string(ev), payload);
  });
  sh.listen("vorn-notify", [&](const std::string& payload) {
    std::lock_guard l(mu);
    seen.emplace_back("listener", payload);
  });

  // Without a window the pages get nothing; the caller is not told.
  vorn::emit_notify(sh, "Setup", "warning", "early");
  // A null shell is accepted and leaves no entry in seen.
  vorn::emit_notify(nullptr, "Setup", "warning", "no shell at all");
  ASSERT_TRUE(sh.create_window({}).ok());
  vorn::emit_notify(sh, "Download", "error", "first");
  vorn::emit_notify(sh, "Proxy", "error", "second");

  const std::string early = R"({"source":"Setup","severity":"warning","message":"early"})";
  const std::string first = R"({"source":"Download","severity":"error","message":"first"})";
  const std::string second = R"({"source":"Proxy","severity":"error","message":"second"})";
  // "early" has only a listener entry because no window existed yet, and it is not delivered to
  // the page later. Nothing waits before this comparison: delivery must be complete when
  // emit_notify returns.
  EXPECT_EQ(seen, (Seen{{"listener", early},
                        {"page vorn-notify", first},
                        {"listener", first},
                        {"page vorn-notify", second},
                        {"listener", second}}));
}

TEST(Notify, ArrivesThroughTheHostUnchangedAndInOrder) {
  vorn::testing::TempDir home;
  vorn::testing::Host h({.home = home.path().string()});
  ASSERT_TRUE(h.start());
  // Holds what escaping could damage on the way: quotes, backslashes, CRLF, a tab and a two-byte
  // UTF-8 character.
  const std::string tricky = "path \"C:\\clips\\a.mp4\"\nline two\r\n\ttab \xC3\xA9";
  struct Sent {
    const char* source;
    const char* severity;
    std::string message;
  } sent[] = {{"Download", "error", tricky}, {"OBS", "info", ""}, {"Proxy", "error", "third"}};
  for (const auto& s : sent) {
    // All three are sent before any event is awaited, so the loop below checks that they arrive in
    // sending order.
    h.send("emit_notify", {{"source", s.source}, {"severity", s.severity}, {"message", s.message}});
  }
  for (const auto& s : sent) {
    auto payload = h.wait_event("vorn-notify", std::chrono::seconds(10));
    ASSERT_TRUE(payload.has_value());
    // Compared as parsed JSON: the texts must survive the trip, while key order does not matter
    // here.
    EXPECT_EQ(*payload, (nlohmann::json{{"source", s.source}, {"severity", s.severity}, {"message", s.message}}));
  }
  EXPECT_EQ(h.finish(), 0);
}

}  // namespace
