// The titler link inside this process: which announcements name a receiver, the listener on
// real loopback multicast and on a veth pair, and the update task against a real HTTP
// receiver on 127.0.0.1, on a clock the test steps by 2 s per reading and a 100 ms period.
#include <gtest/gtest.h>

#include <net/if.h>

#include <cmath>
#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "outbound/titler.h"
#include "support/log_capture.h"
#include "remote/webhook_support.h"

using namespace vorn;
using namespace vorn::outbound;
using namespace vorn::remote::test;

namespace {

namespace asio = boost::asio;

in_addr ip(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return a;
}

// The listener as a task this test can end.
class ListenerRun {
 public:
  explicit ListenerRun(std::shared_ptr<TitlerUrlCell> cell) {
    rt::start();
    asio::co_spawn(strand_, titler_listener_task(std::move(cell)),
                   asio::bind_cancellation_slot(stop_.slot(), [this](std::exception_ptr) { done_.set_value(); }));
  }
  ~ListenerRun() {
    asio::post(strand_, [this] { stop_.emit(asio::cancellation_type::terminal); });
    ended_.wait_for(std::chrono::seconds(2));
  }
 private:
  // The signal is touched on the task's strand only: it is not thread-safe.
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(rt::io());
  asio::cancellation_signal stop_;
  std::promise<void> done_;
  std::shared_future<void> ended_ = done_.get_future().share();
};

// Re-sends until the listener has stored a URL (its join may come after the first send).
bool announce_until_stored(TitlerUrlCell& cell, const std::string& payload) {
  return eventually(
      [&] {
        announce(payload);
        std::this_thread::sleep_for(20ms);
        return cell.get().has_value();
      },
      3s);
}

std::vector<std::string> info_lines(const vorn::testing::LogCapture& log) {
  std::vector<std::string> out;
  for (auto& l : log.lines())
    if (l.starts_with("INFO ")) out.push_back(l);
  return out;
}

// A steady clock that moves 2 s forward at every reading after the first.
struct SteppedClock {
  std::shared_ptr<std::atomic<int>> readings = std::make_shared<std::atomic<int>>(0);
  std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
  TitlerTiming timing() const {
    return TitlerTiming{.period = 100ms, .now = [r = readings, o = origin] { return o + std::chrono::seconds(2 * r->fetch_add(1)); }};
  }
};

TitlerCells cells_with(std::optional<std::string> url) {
  TitlerCells c{std::make_shared<TitlerUrlCell>(), std::make_shared<std::atomic<std::uint64_t>>(0),
                std::make_shared<TitlerClipCell>()};
  c.url->set(std::move(url));
  return c;
}

std::string update(double duration, double position, const std::string& title, const std::string& sender = "Desk/vorn-cart") {
  return title_update_json(sender, title, position, duration);
}

std::vector<std::string> bodies(const std::vector<nlohmann::json>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r["body"].get<std::string>());
  return out;
}

}  // namespace

TEST(TitlerAnnouncement, OnlyAWellFormedAnnouncementFromTheLinkItArrivedOnCounts) {
  const in_addr lo = ip("127.0.0.1");
  const unsigned lo_index = ::if_nametoindex("lo");
  ASSERT_NE(lo_index, 0u);
  EXPECT_EQ(announced_receiver(announcement(5000), lo, lo_index), "http://127.0.0.1:5000/metadata");
  EXPECT_EQ(announced_receiver(R"( {"port":1,"extra":[1,2],"service":"stream-titler-receiver"} )", ip("127.9.0.3"),
                               lo_index),
            "http://127.9.0.3:1/metadata");
  EXPECT_EQ(announced_receiver(announcement(65535), lo, lo_index), "http://127.0.0.1:65535/metadata");

  const std::string svc = R"("service":"stream-titler-receiver")";
  const std::string ignored[] = {
      "{" + svc + R"(,"port":"5000"})", "{" + svc + R"(,"port":-1})", "{" + svc + R"(,"port":5000.0})",
      "{" + svc + R"(,"port":5e3})",    "{" + svc + R"(,"port":0})",  "{" + svc + R"(,"port":70000})",
      "{" + svc + "}",                  R"({"service":"stream-titler","port":5000})", R"({"port":5000})",
      R"({"service":5,"port":5000})",   "not json",                   "[5000]",
      "{" + svc + R"(,"port":5000,"pad":")" + std::string(240, 'x') + "\"}",  // 300 bytes, cut to 256
  };
  for (const auto& d : ignored) EXPECT_EQ(announced_receiver(d, lo, lo_index), std::nullopt) << d;

  // Not unicast, or not on the arrival interface's subnet (only lo is up here).
  for (const char* src : {"0.0.0.0", "224.1.2.3", "239.255.77.42", "255.255.255.255", "192.168.1.50", "10.99.0.5"}) {
    EXPECT_EQ(announced_receiver(announcement(5000), ip(src), lo_index), std::nullopt) << src;
  }
  // A loopback source that did not come in on lo, or on no known interface.
  for (unsigned index : {0u, lo_index + 1000}) EXPECT_EQ(announced_receiver(announcement(5000), lo, index), std::nullopt);
}

TEST(TitlerListener, KeepsTheLastReceiverAnnouncedOnTheGroup) {
  vorn::testing::LogCapture log({"vorn_ziru::titler"});
  auto cell = std::make_shared<TitlerUrlCell>();
  ListenerRun listener(cell);
  ASSERT_TRUE(announce_until_stored(*cell, announcement(5000)));
  EXPECT_EQ(cell->get(), "http://127.0.0.1:5000/metadata");

  announce(announcement(5000));
  announce(R"({"service":"stream-titler-receiver","port":0})");
  announce("garbage");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(info_lines(log), std::vector<std::string>{"INFO titler: receiver at http://127.0.0.1:5000/metadata"});
  EXPECT_EQ(cell->get(), "http://127.0.0.1:5000/metadata");

  announce(announcement(5001));
  ASSERT_TRUE(eventually([&] { return cell->get() == "http://127.0.0.1:5001/metadata"; }, 2s));
  EXPECT_EQ(info_lines(log).size(), 2u);
  EXPECT_EQ(log.lines().size(), 2u);  // nothing but the two receivers
}

TEST(TitlerListener, UnicastFromANeighbourReplacesAndFromBeyondARouterOrAnotherLinkIsIgnored) {
  RoutedPeerNamespace peer;
  if (!peer.ready()) GTEST_SKIP() << "no second network namespace here";
  // A second link of ours, 10.232.0.0/24; the neighbour on the first link claims an address
  // of it. Before, a source on any subnet of any interface passed.
  ASSERT_EQ(run_cmd({"ip", "link", "add", "vr3d", "type", "veth", "peer", "name", "vr3e"}).code, 0);
  ASSERT_EQ(run_cmd({"ip", "addr", "add", "10.232.0.1/24", "dev", "vr3d"}).code, 0);
  ASSERT_EQ(run_cmd({"ip", "link", "set", "vr3d", "up"}).code, 0);
  ASSERT_TRUE(peer.add_address("10.232.0.7/32"));
  vorn::testing::LogCapture log({"vorn_ziru::titler"});
  auto cell = std::make_shared<TitlerUrlCell>();
  ListenerRun listener(cell);
  ASSERT_TRUE(announce_until_stored(*cell, announcement(5000)));

  ASSERT_TRUE(peer.send_udp_from("10.231.7.2", "10.231.7.1", 9877, announcement(6000)));
  ASSERT_TRUE(eventually([&] { return cell->get() == "http://10.231.7.2:6000/metadata"; }, 2s));
  ASSERT_TRUE(peer.send_udp_from("10.99.0.5", "10.231.7.1", 9877, announcement(7000)));
  ASSERT_TRUE(peer.send_udp_from("10.232.0.7", "10.231.7.1", 9877, announcement(7001)));
  // The same neighbour again, as a marker that the two before it were looked at.
  ASSERT_TRUE(peer.send_udp_from("10.231.7.2", "10.231.7.1", 9877, announcement(6001)));
  ASSERT_TRUE(eventually([&] { return cell->get() == "http://10.231.7.2:6001/metadata"; }, 2s));
  run_cmd({"ip", "link", "del", "vr3d"});
  EXPECT_EQ(info_lines(log), (std::vector<std::string>{"INFO titler: receiver at http://127.0.0.1:5000/metadata",
                                                       "INFO titler: receiver at http://10.231.7.2:6000/metadata",
                                                       "INFO titler: receiver at http://10.231.7.2:6001/metadata"}));
}

TEST(TitlerUpdate, PostsThePositionEveryPeriodAndClearsWhenTheTimeIsUp) {
  CaptureServer c;
  ASSERT_TRUE(c.ok());
  rt::start();
  SteppedClock clock;
  auto gen = std::make_shared<std::atomic<std::uint64_t>>(7);
  const auto timing = clock.timing();
  TitleRun run{.url = c.url("/metadata"), .sender_id = "Desk/vorn-cart", .title = "Clip \"1\"", .started = timing.now(),
               .generation = gen, .owned_generation = 7, .start_secs = 10.0, .duration_secs = 60.0, .remaining_secs = 5.0};
  rt::spawn(titler_update_task(run, timing));
  auto got = c.collect(800ms);
  EXPECT_EQ(bodies(got), (std::vector<std::string>{update(60, 10, "Clip \"1\""), update(60, 12, "Clip \"1\""),
                                                   update(60, 14, "Clip \"1\""), update(0, 0, "")}));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0]["path"], "/metadata");
  EXPECT_EQ(got[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(got[0]["body"], R"({"duration_sec":60.0,"position_sec":10.0,"sender_id":"Desk/vorn-cart","title":"Clip \"1\""})");
}

TEST(TitlerUpdate, PositionStopsAtTheDurationAndANaNDurationIsNull) {
  CaptureServer c;
  ASSERT_TRUE(c.ok());
  rt::start();
  auto gen = std::make_shared<std::atomic<std::uint64_t>>(1);
  {
    SteppedClock clock;
    const auto timing = clock.timing();
    rt::spawn(titler_update_task(TitleRun{.url = c.url("/m"), .sender_id = "S", .title = "T", .started = timing.now(),
                                          .generation = gen, .owned_generation = 1, .start_secs = 57.0,
                                          .duration_secs = 60.0, .remaining_secs = 7.0},
                                 timing));
    EXPECT_EQ(bodies(c.collect(700ms)), (std::vector<std::string>{update(60, 57, "T", "S"), update(60, 59, "T", "S"),
                                                                  update(60, 60, "T", "S"), update(60, 60, "T", "S"),
                                                                  update(0, 0, "", "S")}));
  }
  {
    SteppedClock clock;
    const auto timing = clock.timing();
    const double nan = std::nan("");
    rt::spawn(titler_update_task(TitleRun{.url = c.url("/m"), .sender_id = "S", .title = "T", .started = timing.now(),
                                          .generation = gen, .owned_generation = 1, .start_secs = 0.0,
                                          .duration_secs = nan, .remaining_secs = 3.0},
                                 timing));
    const auto got = bodies(c.collect(500ms));
    EXPECT_EQ(got, (std::vector<std::string>{update(nan, 0, "T", "S"), update(nan, 2, "T", "S"), update(0, 0, "", "S")}));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], R"({"duration_sec":null,"position_sec":0.0,"sender_id":"S","title":"T"})");
  }
  {
    // Started at or after its out point: one post, then the clear at the first check.
    SteppedClock clock;
    const auto timing = clock.timing();
    rt::spawn(titler_update_task(TitleRun{.url = c.url("/m"), .sender_id = "S", .title = "T", .started = timing.now(),
                                          .generation = gen, .owned_generation = 1, .start_secs = 40.0,
                                          .duration_secs = 60.0, .remaining_secs = -2.0},
                                 timing));
    EXPECT_EQ(bodies(c.collect(400ms)), (std::vector<std::string>{update(60, 40, "T", "S"), update(0, 0, "", "S")}));
  }
}

TEST(TitlerStart, LongClipsOnlyWithAReceiverAndTheNewestStartOwnsTheTitler) {
  CaptureServer c;
  ASSERT_TRUE(c.ok());
  rt::start();
  SteppedClock clock;
  const auto timing = clock.timing();
  const std::string sender = "Desk/vorn-cart";

  // No receiver known: a start changes nothing, a stop clears the clip and moves on.
  auto none = cells_with(std::nullopt);
  none.clip->set("old");
  titler_start(none, sender, TitleStart{.clip_id = "a", .title = "A", .duration_secs = 60.0}, timing);
  EXPECT_EQ(none.clip->get(), "old");
  EXPECT_EQ(none.generation->load(), 0u);
  titler_stop(none, sender);
  EXPECT_EQ(none.clip->get(), std::nullopt);
  EXPECT_EQ(none.generation->load(), 1u);

  auto cells = cells_with(c.url("/metadata"));
  for (std::optional<double> d : {std::optional<double>(30.0), std::optional<double>(), std::optional<double>(std::nan(""))}) {
    titler_start(cells, sender, TitleStart{.clip_id = "short", .title = "S", .duration_secs = d}, timing);
  }
  EXPECT_EQ(cells.generation->load(), 0u);
  EXPECT_EQ(cells.clip->get(), std::nullopt);

  titler_start(cells, sender, TitleStart{.clip_id = "a", .title = "A", .duration_secs = 30.5}, timing);
  EXPECT_EQ(cells.clip->get(), "a");
  titler_start(cells, sender,
               TitleStart{.clip_id = "b", .title = "B", .duration_secs = 600.0, .start_secs = 1.0, .record_clip = false},
               timing);
  EXPECT_EQ(cells.clip->get(), "a");  // this caller leaves the titler clip alone
  EXPECT_EQ(cells.generation->load(), 2u);
  auto got = bodies(c.collect(500ms));
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(std::count(got.begin(), got.end(), update(30.5, 0, "A")), 1);  // superseded at its first check
  EXPECT_EQ(got[0].find("\"title\":\"A\"") != std::string::npos ? got[1] : got[0], update(600, 1, "B"));

  // Stopping another clip changes nothing; stopping the titler clip clears once.
  EXPECT_FALSE(titler_stop_clip(cells, sender, "b"));
  EXPECT_EQ(cells.generation->load(), 2u);
  EXPECT_TRUE(titler_stop_clip(cells, sender, "a"));
  EXPECT_EQ(cells.clip->get(), std::nullopt);
  EXPECT_EQ(cells.generation->load(), 3u);
  got = bodies(c.collect(400ms));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), update(0, 0, ""));
  EXPECT_LE(got.size(), 2u);  // at most one of B's posts was already on its way
  EXPECT_TRUE(c.collect(300ms).empty());
}

TEST(TitlerUpdate, AReceiverThatNeverAnswersIsLoggedAndTheNextPostStillGoes) {
  CaptureServer c({"--status", "/metadata=never"});
  ASSERT_TRUE(c.ok());
  rt::start();
  vorn::testing::LogCapture log({"vorn_ziru::titler"});
  SteppedClock clock;
  const auto timing = clock.timing();
  auto gen = std::make_shared<std::atomic<std::uint64_t>>(1);
  rt::spawn(titler_update_task(TitleRun{.url = c.url("/metadata"), .sender_id = "S", .title = "T", .started = timing.now(),
                                        .generation = gen, .owned_generation = 1, .duration_secs = 60.0,
                                        .remaining_secs = 60.0},
                               timing));
  ASSERT_TRUE(c.next(2s));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !log.lines().empty(); }, 6s));
  EXPECT_LE(std::chrono::steady_clock::now() - sent, 5500ms);
  const auto line = log.lines().at(0);
  EXPECT_TRUE(line.starts_with("WARN titler: POST " + c.url("/metadata") + " failed: ")) << line;
  EXPECT_TRUE(c.next(2s));
  gen->fetch_add(1);
}

// Eighty titles posted at once to a receiver that never answers: it holds the first and the
// newest only, gives the first up after 2 s and then gets the newest; a healthy receiver
// beside it is not held up at all.
TEST(TitlerPosts, AHungReceiverHoldsTwoPostsAtMostAndNeverDelaysAnother) {
  CaptureServer hung({"--status", "/metadata=never"});
  CaptureServer healthy;
  ASSERT_TRUE(hung.ok() && healthy.ok());
  rt::start();
  vorn::testing::LogCapture log({"vorn_ziru::titler"});
  const auto body_title = [](const nlohmann::json& r) { return nlohmann::json::parse(r["body"].get<std::string>())["title"]; };

  rt::spawn(post_to_titler(hung.url("/metadata"), "S", "t0", 0, 60));
  auto first = hung.next(2s);
  ASSERT_TRUE(first);
  const auto in_flight = std::chrono::steady_clock::now();
  // One after another, as a running title's posts come: on one strand, each post is in the
  // mailbox before the next starts.
  auto in_order = asio::make_strand(rt::io());
  for (int i = 1; i < 80; ++i)
    asio::co_spawn(in_order, post_to_titler(hung.url("/metadata"), "S", fmt::format("t{}", i), i, 60), asio::detached);

  rt::spawn(post_to_titler(healthy.url("/metadata"), "S", "other", 0, 60));
  auto other = healthy.next(1s);
  ASSERT_TRUE(other) << "not queued behind the hung receiver";
  EXPECT_EQ(body_title(*other), "other");
  EXPECT_LT(std::chrono::steady_clock::now() - in_flight, 500ms);

  auto second = hung.next(4s);
  ASSERT_TRUE(second);
  const auto given_up = std::chrono::steady_clock::now() - in_flight;
  EXPECT_GE(given_up, 1800ms);
  EXPECT_LE(given_up, 3000ms);
  EXPECT_EQ(body_title(*first), "t0");
  EXPECT_EQ(body_title(*second), "t79") << "the newest waited; the 78 between gave way";
  ASSERT_TRUE(eventually([&] { return !log.lines().empty(); }, 1s));
  EXPECT_TRUE(log.lines().at(0).starts_with("WARN titler: POST " + hung.url("/metadata") + " failed: ")) << log.lines().at(0);
  EXPECT_TRUE(hung.collect(500ms).empty()) << "nothing else was waiting";
}
