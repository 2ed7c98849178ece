// The WebSocket event feed on the real server over loopback: the opening checks and their
// texts, delivery to every client in publishing order, lag, Close, ping and the message
// limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "process_support.h"
#include "remote/ws.h"
#include "server_fixture.h"
#include "support/run_task.h"
#include "ws_client.h"

using namespace vorn;
using namespace vorn::remote;
using namespace vorn::remote::test;
using namespace vorn::testing;
using namespace std::chrono_literals;

namespace {

// The opening is kept in separate pieces so a case can leave out or replace a single header. Each
// piece ends in CRLF because the pieces are pasted straight into the request head.
const std::string kKeyLine = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
const std::string kVersionLine = "Sec-WebSocket-Version: 13\r\n";
const std::string kUpgradeLines = "Connection: Upgrade\r\nUpgrade: websocket\r\n";

// Waits until the channel has `n` subscriptions (a client subscribes once its 101 is out).
bool wait_subscriptions(const EventSender& events, std::size_t n) {
  // Up to 500 looks 2 ms apart, so about a second at most. The match is exact: `n` is the total
  // expected on the channel, not the number added, and a count above `n` keeps it waiting too.
  for (int i = 0; i < 500; ++i) {
    if (events.subscriptions() == n) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// Returns once the channel counts the new client, so a text published straight afterwards must
// reach it. Waiting for the 101 alone would leave a gap, because the subscription comes after it.
// Callers pass the total including this client: 1 for the first, 2 for the second. A small
// `rcvbuf` makes a client that stalls the server sooner.
std::unique_ptr<WsClient> joined(LiveServer& s, std::size_t subscriptions_after, int rcvbuf = 0) {
  auto c = std::make_unique<WsClient>(s.port, rcvbuf);
  auto reply = c->open();
  EXPECT_TRUE(reply && reply->status == 101);
  EXPECT_TRUE(wait_subscriptions(*s.a.api.events, subscriptions_after));
  return c;
}

}  // namespace

TEST(WsFeed, OpeningChecksAnswerInTheirOrderWithTheirTexts) {
  LiveServer s;
  struct Case {
    std::string method, headers;
    int status;
    std::string text;
  };
  const std::string no_connection = "Connection header did not include 'upgrade'";
  const std::string no_upgrade = "`Upgrade` header did not include 'websocket'";
  const std::string no_key = "`Sec-WebSocket-Key` header missing";
  const std::string bad_version = "`Sec-WebSocket-Version` header did not include '13'";
  // Several rows break more than one rule, and that is what fixes the order. With no headers at
  // all the answer is about Connection; with Upgrade: h2c and neither key nor version it is about
  // Upgrade. The HEAD row is complete in every other way, so only its method can be the cause of
  // the 405.
  const std::vector<Case> cases = {
      {"GET", "", 400, no_connection},
      {"GET", "Upgrade: websocket\r\n" + kVersionLine + kKeyLine, 400, no_connection},
      {"GET", "Connection: keep-alive\r\nUpgrade: websocket\r\n" + kVersionLine + kKeyLine, 400, no_connection},
      {"GET", "Connection: Upgrade\r\nUpgrade: h2c\r\n" + kVersionLine + kKeyLine, 400, no_upgrade},
      {"GET", "Connection: upgrade\r\nUpgrade: h2c\r\n", 400, no_upgrade},
      {"GET", kUpgradeLines + kVersionLine, 400, no_key},
      {"GET", kUpgradeLines + "Sec-WebSocket-Version: 8\r\n" + kKeyLine, 400, bad_version},
      {"GET", kUpgradeLines + kKeyLine, 400, bad_version},
      {"HEAD", kUpgradeLines + kVersionLine + kKeyLine, 405, "Request method must be `GET`"},
  };
  for (const auto& c : cases) {
    HttpConnection conn(s.port);
    auto r = conn.request(c.method, "/ws", c.headers);
    ASSERT_TRUE(r) << c.headers;
    EXPECT_EQ(r->status, c.status) << c.headers;
    EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8") << c.headers;
    if (c.method == "HEAD") {
      // HEAD has no body to compare, so the length stands in for the text.
      EXPECT_EQ(r->header("content-length"), std::to_string(c.text.size()));
    } else {
      EXPECT_EQ(r->body, c.text) << c.headers;
    }
  }
  EXPECT_EQ(s.a.api.events->subscriptions(), 0u);
  // With nobody subscribed, publish returns an empty result rather than a count of zero. The
  // refused openings above must not have left a subscription behind.
  EXPECT_FALSE(s.a.api.events->publish("{}"));
}

TEST(WsFeed, AValidOpeningGetsTheDerivedAcceptAndNoProtocolOrExtension) {
  LiveServer s;
  WsClient c(s.port);
  auto r = c.open("Sec-WebSocket-Protocol: chat, superchat\r\nSec-WebSocket-Extensions: permessage-deflate\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 101);
  // The accept value is computed from the client's key with SHA-1 and base64, so a fixed key must
  // always give this same answer.
  EXPECT_EQ(r->header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_TRUE(http::iequals(r->header("upgrade").value_or(""), "websocket"));
  EXPECT_TRUE(http::iequals(r->header("connection").value_or(""), "upgrade"));
  EXPECT_FALSE(r->header("sec-websocket-protocol"));
  EXPECT_FALSE(r->header("sec-websocket-extensions"));
  EXPECT_TRUE(wait_subscriptions(*s.a.api.events, 1));

  // A peer that is not approved never reaches the opening.
  http::Request req{"GET", "/ws", {{"Host", "10.1.2.3:7878"}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"},
                                   {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", std::string(kSampleWsKey)}}};
  // Every socket in this test comes from loopback, so the foreign peer is simulated by calling
  // dispatch directly with its address. The headers form a valid opening, which leaves the peer as
  // the only ground for refusal.
  Outcome out = test_support::run_task(dispatch(req, *parse_ip("10.1.2.3"), s.a.api));
  EXPECT_FALSE(out.websocket);
  EXPECT_EQ(out.response.status, 403u);
  EXPECT_EQ(out.response.body, std::string(kNotAuthorizedText));
}

TEST(WsFeed, AnotherSitesPageIsRefusedAndTheConsoleAndPlainClientsAreTaken) {
  LiveServer s;
  const std::string own = "http://127.0.0.1:" + std::to_string(s.port);
  struct Case {
    std::string headers;
    int status;
  };
  // Origin and Sec-Fetch-Site each suffice for a refusal when sent alone, and same-site is refused
  // as well as cross-site: localhost:3000 is a different origin from this server. "Origin: null"
  // counts as foreign, while sending no Origin at all does not.
  const std::vector<Case> cases = {
      {"Origin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n", 403},
      {"Origin: http://evil.example\r\n", 403},
      {"Sec-Fetch-Site: cross-site\r\n", 403},
      {"Origin: http://localhost:3000\r\nSec-Fetch-Site: same-site\r\n", 403},
      {"Origin: null\r\n", 403},
      {"", 101},  // a stock client sends neither
      {"Origin: vorn://localhost\r\n", 101},
      {"Origin: " + own + "\r\nSec-Fetch-Site: same-origin\r\n", 101},
      {"Sec-Fetch-Site: none\r\n", 101},
  };
  // Accepted connections are kept open here, so the subscription count climbs from 1 to 4 with the
  // four accepted rows and each one can be checked by the size of this vector.
  std::vector<std::unique_ptr<HttpConnection>> taken;
  for (const auto& c : cases) {
    auto conn = std::make_unique<HttpConnection>(s.port);
    // The Host a browser on this server's own page sends.
    auto r = conn->request("GET", "/ws", kUpgradeLines + kVersionLine + kKeyLine + c.headers,
                           "127.0.0.1:" + std::to_string(s.port));
    ASSERT_TRUE(r) << c.headers;
    EXPECT_EQ(r->status, c.status) << c.headers;
    if (c.status == 403) {
      EXPECT_EQ(r->body, std::string(kCrossSiteText)) << c.headers;
      EXPECT_EQ(r->header("connection"), "close") << c.headers;
    } else {
      taken.push_back(std::move(conn));
      EXPECT_TRUE(wait_subscriptions(*s.a.api.events, taken.size())) << c.headers;
    }
  }
}

TEST(WsFeed, TenThousandOpeningsWithBadKeysLeaveNothingBehind) {
  LiveServer s;
  // Server and clients share this process, so the count covers both ends of every connection. It
  // is taken once the server is up, which makes it the level to return to.
  const auto before = own_socket_count();
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  // Four threads with 2500 openings each make the 10000 expected below. Odd rounds send a key of
  // 40 characters and even rounds one of 300.
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 2500; ++i) {
        HttpConnection c(s.port);
        // Longer than any key a client may send.
        const std::string key(i % 2 ? 40 : 300, static_cast<char>('a' + t));
        auto r = c.request("GET", "/ws", kUpgradeLines + kVersionLine + "Sec-WebSocket-Key: " + key + "\r\n");
        if (r && r->status == 400) ++answered;
      }
    });
  }
  // The console is answered throughout.
  for (int i = 0; i < 20; ++i) {
    auto r = http_get(s.port, "/list/scene");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, 10000);
  // The client can have its answer before the server has closed its own end, so the count is given
  // time to settle instead of being compared at once.
  EXPECT_TRUE(eventually([&] { return own_socket_count() == before; }, 10s)) << before << " -> " << own_socket_count();
  EXPECT_EQ(s.a.api.events->subscriptions(), 0u);
}

TEST(WsFeed, EveryClientGetsEveryLaterTextInPublishingOrder) {
  LiveServer s;
  const EventSender& events = *s.a.api.events;
  auto a = joined(s, 1);
  auto b = joined(s, 2);
  // What a client sends is read and dropped.
  ASSERT_TRUE(a->send_frame(kWsText, "ignored"));
  std::vector<std::string> texts;
  for (int i = 0; i < 20; ++i) texts.push_back(R"({"event":"scene","id":")" + std::to_string(i) + "\"}");
  // Two publishers racing: both clients still see one order.
  std::thread other([&] {
    for (int i = 10; i < 20; ++i) (void)events.publish(texts[i]);
  });
  for (int i = 0; i < 10; ++i) {
    auto n = events.publish(texts[i]);
    // publish reports how many subscriptions the text went to, here both clients.
    EXPECT_TRUE(n && *n == 2u);
  }
  other.join();
  std::vector<std::string> got_a, got_b;
  for (int i = 0; i < 20; ++i) {
    got_a.push_back(a->read_text().value_or("<none>"));
    got_b.push_back(b->read_text().value_or("<none>"));
  }
  // How the two publishers interleave is not known in advance, so the clients are compared with
  // each other for order. The sorted comparison that follows then shows that no text was lost or
  // delivered twice.
  EXPECT_EQ(got_a, got_b);
  std::vector<std::string> sorted = got_a;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> expected = texts;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected);

  // The count of 3 also shows that the first two clients are still subscribed after the race.
  auto late = joined(s, 3);
  (void)events.publish("after");
  EXPECT_EQ(late->read_text(), "after");  // and nothing from before it joined
  EXPECT_EQ(a->read_text(), "after");
}

TEST(WsFeed, AClientMoreThan64TextsBehindIsDroppedRightAfterItsPendingWrite) {
  LiveServer s;
  const EventSender& events = *s.a.api.events;
  // Larger than every buffer between the server and a client that reads nothing.
  const std::string big(8 * 1024 * 1024, 'x');
  // 64 is the largest backlog a client may have and 65 the first that drops it, so the pair pins
  // the limit from both sides.
  for (int waiting : {64, 65}) {
    SCOPED_TRACE(waiting);
    auto c = joined(s, 1, 64 * 1024);
    (void)events.publish(big);
    // This wait must come before the small texts. Once the big text is being written it no longer
    // counts as waiting; published any earlier, the small ones could share the queue with it and
    // the limit would seem to be one lower.
    ASSERT_TRUE(c->arrived(64));  // the server is writing it and cannot finish
    for (int i = 0; i < waiting; ++i) (void)events.publish("t" + std::to_string(i));
    // Reading the big text lets the blocked write finish. It arrives whole in both rounds, so a
    // client that is too far behind is dropped between messages and not in the middle of one.
    EXPECT_EQ(c->read_text(10s).value_or("").size(), big.size());
    if (waiting == 64) {
      for (int i = 0; i < waiting; ++i) EXPECT_EQ(c->read_text(), "t" + std::to_string(i));
      (void)events.publish("still here");
      EXPECT_EQ(c->read_text(), "still here");
    } else {
      std::size_t after = 0;
      EXPECT_TRUE(c->ends_within(2s, &after));
      EXPECT_EQ(after, 0u);  // dropped without a Close frame
    }
    // The client has to be gone before the next round, which expects its own client to bring the
    // count to exactly 1.
    c.reset();
    ASSERT_TRUE(wait_subscriptions(events, 0));
  }
}

TEST(WsFeed, AClientThatStopsReadingIsDroppedAtTheWriteDeadline) {
  // Long enough for the reading client to take the whole text on a loaded machine.
  LiveServer s(ServerLimits{.write_timeout = 3s});
  // A receive buffer this small fills almost at once, and since nothing reads from this client the
  // server's write to it stays blocked until the deadline.
  auto stalled = joined(s, 1, 4096);
  auto reading = joined(s, 2);
  // Far more than the socket buffers between them hold.
  const std::size_t kBig = 16u << 20;
  std::optional<std::string> big;
  // The reader starts before the publish so that its side keeps draining. Reading only afterwards
  // would use up part of the same write deadline that the stalled client is meant to miss.
  std::thread reader([&] { big = reading->read_text(20s); });
  ASSERT_TRUE(s.a.api.events->publish(std::string(kBig, 'x')));
  reader.join();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), kBig);
  EXPECT_TRUE(eventually([&] { return s.a.api.events->subscriptions() == 1; }, 10s));
  std::size_t seen = 0;
  EXPECT_TRUE(stalled->ends_within(10s, &seen));
  // Fewer bytes than the whole text means the connection was cut during the write, not after the
  // text had been delivered.
  EXPECT_LT(seen, kBig);
  // The client that reads stays on the feed.
  ASSERT_TRUE(s.a.api.events->publish("after"));
  EXPECT_EQ(reading->read_text(), "after");
}

TEST(WsFeed, PingGetsPongCloseGetsCloseAndAnOversizedMessageEndsTheConnection) {
  LiveServer s;
  const EventSender& events = *s.a.api.events;
  auto c = joined(s, 1);
  ASSERT_TRUE(c->send_frame(kWsPing, "hi"));
  auto pong = c->read_frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, kWsPong);
  EXPECT_EQ(pong->payload, "hi");

  // A Close payload begins with its code in big-endian order: 0x03 * 256 + 0xe8 = 1000, a normal
  // close.
  ASSERT_TRUE(c->send_frame(kWsClose, std::string("\x03\xe8", 2)));
  auto close = c->read_frame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, kWsClose);
  EXPECT_TRUE(c->ends_within(1s));
  c.reset();
  EXPECT_TRUE(wait_subscriptions(events, 0));

  // The result of the send below is ignored because the server may end the connection while the
  // megabyte is still on its way. What counts is that the connection ends.
  auto big = joined(s, 1);
  (void)big->send_frame(kWsText, std::string(1024 * 1024, 'y'));
  EXPECT_TRUE(big->ends_within(2s));
  big.reset();
  EXPECT_TRUE(wait_subscriptions(events, 0));
  // Messages up to the limit are fine.
  auto fine = joined(s, 1);
  // A message of exactly the limit is accepted. The publish that follows proves the feed outlived
  // it.
  ASSERT_TRUE(fine->send_frame(kWsText, std::string(kWsReadMessageMax, 'z')));
  (void)events.publish("ok");
  EXPECT_EQ(fine->read_text(), "ok");
}

TEST(WsFeed, AQuietClientIsPingedAndOneThatNeverAnswersIsClosed) {
  // The idle time scaled down from its 30 s; the same rule at every scale.
  LiveServer s(ServerLimits{.ws_idle_timeout = 1s});
  const EventSender& events = *s.a.api.events;
  auto silent = joined(s, 1);
  auto answering = joined(s, 2);

  // A client that answers every ping stays on the feed for many idle times.
  int pings = 0;
  // `lost` and `pings` are shared with the thread without a lock, so they may be read only after
  // the join.
  std::string lost;
  std::thread answerer([&] {
    const auto until = std::chrono::steady_clock::now() + 3500ms;
    while (std::chrono::steady_clock::now() < until) {
      // A ping is due about every 500 ms, so 1500 ms without one means the feed has stalled.
      // Echoing the payload is what makes the reply a proper pong.
      auto f = answering->read_frame(1500ms);
      if (!f || f->opcode != kWsPing || !answering->send_frame(kWsPong, f->payload)) {
        lost = "after " + std::to_string(pings) + " pings";
        return;
      }
      ++pings;
    }
  });

  // Half the idle time without a byte from it brings a ping; no pong until the next look
  // closes the feed.
  const auto t0 = std::chrono::steady_clock::now();
  auto ping = silent->read_frame(3s);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, kWsPing);
  // The ping is due at 500 ms, half of the 1 s idle time. The client's last byte was sent before
  // t0 was taken, so the measured wait can be a little shorter and the bound leaves room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
  // This client never sends a pong, so the next look finds it still silent and ends the feed.
  EXPECT_TRUE(silent->ends_within(3s));
  EXPECT_LE(std::chrono::steady_clock::now() - t0, 2500ms);

  answerer.join();
  EXPECT_EQ(lost, "") << "the answering client lost its feed";
  EXPECT_GE(pings, 3);
  // Only the answering client is left. Nobody answers its pings after the join, so the remaining
  // steps have to finish before it would be closed as idle too.
  EXPECT_TRUE(wait_subscriptions(events, 1));
  ASSERT_TRUE(events.publish("still here"));
  // Pings may already be queued ahead of the text, so they are passed over until a different frame
  // arrives.
  auto text = answering->read_frame();
  while (text && text->opcode == kWsPing) text = answering->read_frame();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->payload, "still here");
}
