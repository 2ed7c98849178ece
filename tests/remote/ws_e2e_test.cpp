// The event feed of the real program: python3-websockets clients follow scene changes,
// curl sees the opening refusals, and ss sees closed connections go.
#include <gtest/gtest.h>

#include "program_fixture.h"

using namespace vorn;
using namespace vorn::remote::test;
using namespace vorn::testing;
using namespace std::chrono_literals;

namespace {

// The path starts from the source directory fixed at build time, so finding the script does not
// depend on where the test is run.
const std::string kScript = std::string(VORN_SOURCE_DIR) + "/tests/remote/ws_follow.py";

// Puts the script and the server's port ahead of the caller's words, so {"close"} runs as python3
// ws_follow.py <port> close. A failed start is only recorded, and the pointer still comes back
// non-null for the caller to wait on. Keep the Host alive for as long as its events are needed.
std::unique_ptr<Host> python_clients(std::vector<std::string> args) {
  args.insert(args.begin(), {kScript, std::to_string(kPort)});
  auto h = std::make_unique<Host>(HostOptions{.program = "/usr/bin/python3", .args = std::move(args)});
  EXPECT_TRUE(h->start());
  return h;
}

// Connections of the server's port in a state other than listening or TIME-WAIT.
std::string open_server_sockets() {
  std::string out;
  // One ss call is made per state and the outputs are joined. -H leaves out the heading line, so
  // no sockets at all gives an empty string, which server_sockets_gone relies on. The sport filter
  // matches the server's end only, since a client's end of the same connection has this port as
  // its destination.
  for (const char* state : {"established", "close-wait", "fin-wait-1", "fin-wait-2", "last-ack", "closing"})
    out += run_cmd({"ss", "-Htn", "state", state, "( sport = :" + std::to_string(kPort) + " )"}).out;
  return out;
}

bool server_sockets_gone(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  // The look comes before the deadline check, so even a zero wait looks once. The call can overrun
  // the limit by one round of ss calls and a sleep.
  while (!open_server_sockets().empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

TEST(WsEndToEnd, TwoClientsGetBothSceneTextsInOrderAndALaterClientNeither) {
  Program p;
  p.write_library(fixture_library());
  ASSERT_TRUE(p.start());
  auto both = python_clients({"follow", "2", "2", "5"});
  // The scenes may be requested only after "ready". A client gets nothing that was published
  // before it joined, so an earlier request could leave it short of a text.
  ASSERT_TRUE(both->wait_event("ready", 10s));
  EXPECT_EQ(get("/scene/Intro")->body, R"({"ok":true})");
  EXPECT_EQ(get("/scene/Scene%201")->body, R"({"ok":true})");
  const nlohmann::json texts = {R"({"event":"scene","id":")" + kIntro + "\"}",
                                R"({"event":"scene","id":")" + kScene1 + "\"}"};
  auto got = both->wait_event("got", 10s);
  ASSERT_TRUE(got);
  // json::array is needed here. Each element is itself a two-element array that starts with a
  // string, and a plain braced list of such pairs would be turned into a JSON object instead of a
  // list of lists.
  EXPECT_EQ(*got, nlohmann::json::array({texts, texts}));

  auto late = python_clients({"follow", "1", "0", "0.3"});
  ASSERT_TRUE(late->wait_event("ready", 10s));
  auto none = late->wait_event("got", 10s);
  ASSERT_TRUE(none);
  // The expected value is [[]]: one client, which received no texts, although two scenes were
  // called before it joined.
  EXPECT_EQ(*none, nlohmann::json::array({nlohmann::json::array()}));
}

TEST(WsEndToEnd, OpeningsAreCheckedWithTheirTextsAndAValidOneIsAccepted) {
  Program p;
  ASSERT_TRUE(p.start());
  const std::vector<std::string> upgrade = {"-H", "Connection: Upgrade", "-H", "Upgrade: websocket"};
  // Adds headers to a copy of the two upgrade lines, so a case built with it passes the Connection
  // and Upgrade checks and reaches the later ones.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> out = upgrade;
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, 400, "Connection header did not include 'upgrade'"},
      {{"-H", "Connection: Upgrade", "-H", "Upgrade: h2c"}, 400, "`Upgrade` header did not include 'websocket'"},
      {with({"-H", "Sec-WebSocket-Version: 13"}), 400, "`Sec-WebSocket-Key` header missing"},
      {with({"-H", "Sec-WebSocket-Version: 8", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}), 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {{"-I"}, 405, ""},
      // A page of another site: CORS does not cover WebSockets, so the feed refuses it.
      {with({"-H", "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "-H",
             "Origin: http://evil.example", "-H", "Sec-Fetch-Site: cross-site"}),
       403, "Cross-site request refused\n"},
  };
  for (const auto& c : cases) {
    // -i puts the status line and headers into the output, where the checks below read them.
    // --max-time keeps a feed that was opened by mistake from holding curl forever.
    std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "5"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(url("/ws"));
    auto r = curl(argv);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->status, c.status) << c.text;
    EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8") << c.text;
    EXPECT_EQ(r->body, c.text);
  }
  // A HEAD reply carries no body, so the table expects an empty text for it. The length header is
  // what shows which refusal text was meant.
  auto head = curl({"curl", "-s", "-i", "-I", "--max-time", "5", url("/ws")});
  EXPECT_EQ(head->header("content-length"), std::to_string(std::string("Request method must be `GET`").size()));

  HttpConnection c(kPort);
  auto r = c.request("GET", "/ws",
                     "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: chat\r\n"
                     "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 101);
  EXPECT_EQ(r->header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The client offered a subprotocol and compression. Leaving both out of the reply declines them,
  // so the frames that follow are plain and uncompressed.
  EXPECT_FALSE(r->header("sec-websocket-protocol"));
  EXPECT_FALSE(r->header("sec-websocket-extensions"));

  PeerNamespace ns;
  // GTEST_SKIP returns from the test, so this part has to stay last; everything above has already
  // been checked by then.
  if (!ns.ready()) GTEST_SKIP() << "cannot make a second network namespace here";
  // The opening itself is complete and valid, so the 403 can come only from the check on who is
  // asking. Nothing in this test approves that address.
  auto refused = ns.curl_from("10.231.7.2", "/ws",
                              with({"-H", "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "Not authorized - approve this client in the VORN Ziru window\n");
}

TEST(WsEndToEnd, PingGetsPongCloseGetsCloseAndOversizedMessagesEndTheFeed) {
  Program p;
  ASSERT_TRUE(p.start());
  auto closing = python_clients({"close"});
  auto closed = closing->wait_event("closed", 10s);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["pong"], true);
  EXPECT_EQ((*closed)["close_code"], 1000);
  // The client having seen its Close is not enough. The server must also let go of its end within
  // a second, and a socket left in close-wait would show up here.
  EXPECT_TRUE(server_sockets_gone(1s)) << open_server_sockets();

  auto big = python_clients({"big"});
  auto ended = big->wait_event("big", 10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["closed"], true);
  // 1009 is the WebSocket close code for a message that is too big, as opposed to the 1000 of a
  // normal close above.
  EXPECT_EQ((*ended)["code"], 1009);
  EXPECT_TRUE(server_sockets_gone(1s)) << open_server_sockets();
}
