// The titler link in the real program (vorn-testhost): start-up's listener hears a receiver
// announced on loopback multicast, and the titler rules post to that receiver (a capture
// server on 127.0.0.1) on the real 2 s period.
#include <algorithm>

#include <gtest/gtest.h>

#include "webhook_support.h"

using namespace vorn;
using namespace vorn::remote::test;

namespace {

using Clock = std::chrono::steady_clock;

nlohmann::json body_of(const nlohmann::json& request) { return nlohmann::json::parse(request["body"].get<std::string>()); }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

TEST(TitlerProgram, AnnouncedReceiverGetsTitlesPositionsAndClears) {
  CaptureServer receiver;
  ASSERT_TRUE(receiver.ok());
  TestProgram p;
  ASSERT_TRUE(p.start());
  const std::string sender = p.call("dump_state")["settings"]["announce_name"].get<std::string>() + "/vorn-cart";
  const std::string line = "[INFO] titler: receiver at " + receiver.url("/metadata");
  ASSERT_TRUE(eventually(
      [&] {
        announce(announcement(receiver.port()));
        return !p.log_lines("titler: receiver at").empty();
      },
      3s));
  announce(announcement(receiver.port()));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(p.log_lines("titler: "), std::vector<std::string>{line});

  // 10 s into a 60 s clip, out point at 14 s: now, after 2 s, and the clear after 4 s.
  const auto started = Clock::now();
  p.call("test_titler_start", {{"id", "x"}, {"name", "Clip"}, {"duration", 60.0}, {"start", 10.0}, {"end", 14.0}});
  auto first = receiver.next(1s);
  ASSERT_TRUE(first);
  EXPECT_LT(seconds_since(started), 0.5);
  EXPECT_EQ((*first)["path"], "/metadata");
  EXPECT_EQ((*first)["headers"]["content-type"], "application/json");
  EXPECT_EQ((*first)["body"],
            R"({"duration_sec":60.0,"position_sec":10.0,"sender_id":")" + sender + R"(","title":"Clip"})");
  p.call("test_titler_start", {{"id", "y"}, {"name", "Short"}, {"duration", 30.0}});  // no title for 30 s

  auto second = receiver.next(3s);
  ASSERT_TRUE(second);
  EXPECT_NEAR(seconds_since(started), 2.0, 0.4);
  EXPECT_EQ(body_of(*second)["title"], "Clip");
  EXPECT_NEAR(body_of(*second)["position_sec"].get<double>(), 12.0, 0.3);

  auto clear = receiver.next(3s);
  ASSERT_TRUE(clear);
  EXPECT_NEAR(seconds_since(started), 4.0, 0.5);
  EXPECT_EQ((*clear)["body"], R"({"duration_sec":0.0,"position_sec":0.0,"sender_id":")" + sender + R"(","title":""})");

  // A second start supersedes the first; a stop clears once. Until 3 s after the clear
  // above, that title posts nothing more either.
  p.call("test_titler_start", {{"id", "a"}, {"name", "A"}, {"duration", 60.0}});
  p.call("test_titler_start", {{"id", "b"}, {"name", "B"}, {"duration", 60.0}});
  const auto superseded = Clock::now();
  // B's title now and once more a period later. A's post gives way to B's when the clear
  // above is still on its way (the receiver has it but its answer has not come back): the
  // newest title is what a receiver needs, so A may come once (its post may still be under
  // way when B's is made).
  std::vector<std::pair<std::string, double>> posts;  // title, seconds after the starts
  size_t b_posts = 0;
  while (b_posts < 2) {
    auto r = receiver.next(std::chrono::milliseconds(4000));
    if (!r) break;
    posts.emplace_back(body_of(*r)["title"], seconds_since(superseded));
    b_posts += posts.back().first == "B";
  }
  std::string seen;
  for (const auto& [title, at] : posts) seen += fmt::format(" '{}' at {:.2f} s", title, at);
  if (auto a = std::find_if(posts.begin(), posts.end(), [](const auto& p) { return p.first == "A"; }); a != posts.end())
    posts.erase(a);
  ASSERT_EQ(posts.size(), 2u) << seen;
  EXPECT_EQ(posts[0].first, "B") << seen;
  EXPECT_EQ(posts[1].first, "B") << seen;
  EXPECT_LT(posts[0].second, 1.0);
  EXPECT_NEAR(posts[1].second - posts[0].second, 2.0, 0.4);

  p.call("test_titler_stop");
  auto got = receiver.collect(2300ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(body_of(got[0])["title"], "");
  EXPECT_TRUE(p.log_lines("titler: POST").empty());
}

TEST(TitlerProgram, APortHeldWithoutAddressReuseLeavesTheRestRunning) {
  const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9877);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  TestProgram p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.log_has("titler: bind", 2s));
  EXPECT_EQ(p.log_lines("titler: "),
            std::vector<std::string>{"[WARN] titler: bind 9877 failed: Address already in use (os error 98)"});
  EXPECT_TRUE(p.call("list_pending_clients").is_array());
  ::close(holder);
}
