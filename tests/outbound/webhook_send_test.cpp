// Webhooks inside this process against a real HTTP server on 127.0.0.1: what each endpoint
// receives, which endpoints are skipped, the log lines of requests that cannot go out, the
// clip-end listener with the stored clip, and the client's limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "outbound/http_client.h"
#include "outbound/webhook.h"
#include "shell/headless.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "remote/webhook_support.h"

using namespace vorn;
using namespace vorn::outbound;
using namespace vorn::remote::test;
using test_support::run_task;

namespace {

std::shared_ptr<AsyncLocked<State>> library(std::vector<Endpoint> endpoints) {
  return std::make_shared<AsyncLocked<State>>(two_clip_library(std::move(endpoints)));
}

// The arguments are taken by value, so the coroutine frame owns them across the await.
rt::Task<bool> dispatched(std::shared_ptr<AsyncLocked<State>> lib, std::string clip, std::string event) {
  auto dispatch = dispatch_webhook_event(std::move(lib), std::move(clip), std::move(event));
  co_await std::move(dispatch);
  co_return true;
}

// The result is true whatever became of the requests, so the tests judge by what the server
// received.
void fire(const std::shared_ptr<AsyncLocked<State>>& lib, const std::string& clip, const std::string& event) {
  run_task(dispatched(lib, clip, event));
}

}  // namespace

TEST(WebhookSend, EachAdmittingEndpointGetsItsFilledRequest) {
  CaptureServer c;
  ASSERT_TRUE(c.ok());
  // One endpoint for each filter, plus one whose URL is only white space and which must be
  // skipped. The empty template of V has to give an empty body.
  auto lib = library({
      endpoint("A", c.url("/a?n={{CLIP_NAME}}&t={{CLIP_TYPE}}"), EndpointFilter::both, kAllPlaceholders),
      endpoint("V", c.url("/v"), EndpointFilter::video_only, ""),
      endpoint("U", c.url("/u"), EndpointFilter::audio_only, "not json {{EVENT_TYPE}}"),
      endpoint("B", " \t "),
  });

  fire(lib, kVideo, "start");
  auto got = c.collect(400ms);
  ASSERT_EQ(paths(got), (std::set<std::string>{"/a", "/v"}));
  for (const auto& r : got) {
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
    // path_of leaves out the query, while the "path" field still holds it.
    if (path_of(r) == "/a") {
      EXPECT_EQ(r["path"], "/a?n=A%20%22b%22%2Fc%0A&t=audio-video");
      // The same clip name is percent-encoded in the URL above and JSON-escaped here. The address
      // is empty because this setup has none.
      EXPECT_EQ(r["body"], R"({"name":"A \"b\"/c\n","id":")" + kVideo + R"(","scene":"Main","sceneId":")" + kMain +
                               R"(","ip":"","event":"start","type":"audio-video"})");
    } else {
      EXPECT_EQ(r["body"], "");
    }
  }

  // An audio clip swaps the two filtered endpoints: /u is served now and /v is not. The clip also
  // lies in another scene, so the scene values must follow the clip.
  fire(lib, kAudio, "pause");
  got = c.collect(400ms);
  ASSERT_EQ(paths(got), (std::set<std::string>{"/a", "/u"}));
  for (const auto& r : got) {
    if (path_of(r) == "/u") {
      // A template that is not JSON still has its placeholders filled.
      EXPECT_EQ(r["body"], "not json pause");
    }
    if (path_of(r) == "/a") {
      EXPECT_EQ(r["body"], R"({"name":"Bed","id":")" + kAudio +
                               R"(","scene":"Opening","sceneId":"5e000000-0000-4000-8000-000000000001","ip":"","event":"pause","type":"audio-only"})");
    }
  }

  // An id that names no item, and a library without endpoints: nothing goes out.
  fire(lib, "no-such-clip", "start");
  // The clip exists here, but there is no endpoint to send to.
  fire(library({}), kVideo, "start");
  EXPECT_TRUE(c.collect(400ms).empty());
}

TEST(WebhookSend, RequestsThatCannotGoOutAreLoggedUnderTheirLabel) {
  CaptureServer c;
  ASSERT_TRUE(c.ok());
  auto lib = library({
      endpoint("bad", "not a url"),
      endpoint("ftp", "ftp://127.0.0.1/x"),
      endpoint("", "nope://{{CLIP_TYPE}}"),
      endpoint("blank", "{{VORN_IP}}"),  // no LAN address here: blank after filling
      endpoint("fine", c.url("/fine")),
  });
  vorn::testing::LogCapture log({"vorn_ziru::webhook"});
  fire(lib, kVideo, "stop");
  // The good endpoint comes last in the list, so its request shows that the failures before it do
  // not stop the dispatch.
  ASSERT_TRUE(c.next(3s));
  std::vector<std::string> lines;
  ASSERT_TRUE(eventually(
      [&] {
        lines = log.lines();
        return lines.size() >= 3;
      },
      3s));
  // The wait above ends at the third line. This pause gives a surplus line, such as one for the
  // blank endpoint, time to appear before the exact count.
  std::this_thread::sleep_for(200ms);
  lines = log.lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  std::set<std::string> starts;
  // The marker is 15 characters long, so the cut keeps it and drops the reason. Without the
  // marker, npos + 15 wraps to 14 and the short piece fails the comparison.
  for (const auto& l : lines) starts.insert(l.substr(0, l.find(": POST failed: ") + 15));
  EXPECT_EQ(starts, (std::set<std::string>{"WARN webhook 'bad': POST failed: ", "WARN webhook 'ftp': POST failed: ",
                                           "WARN webhook 'nope://audio-video': POST failed: "}));
  // Each line must give some reason after the marker; only the one for ftp is checked word for
  // word below.
  for (const auto& l : lines) EXPECT_GT(l.size(), l.find(": POST failed: ") + 15) << l;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "WARN webhook 'ftp': POST failed: unsupported URL scheme `ftp`"),
            lines.end());
  EXPECT_TRUE(c.collect(100ms).empty());
}

TEST(WebhookSend, ClipEndFiresEndForAJsonStringPayloadOnly) {
  CaptureServer c;
  ASSERT_TRUE(c.ok());
  // Nothing in this test goes through run_task, so the runtime is started by hand.
  rt::start();
  auto lib = library({endpoint("A", c.url("/a"), EndpointFilter::both, "{{EVENT_TYPE}} {{CLIP_UUID}}")});
  shell::HeadlessShell sh;
  listen_for_clip_ends(sh, lib);

  // A number, an object, null, a string without its closing quote and bare text are no JSON
  // strings. The last payload is one, but it names no clip in the library.
  for (const std::string& payload :
       std::vector<std::string>{"42", R"({"id":"x"})", "null", "\"" + kVideo, "not json", "\"no-such-clip\""}) {
    sh.emit_backend("kvq-clip-ended", payload);
  }
  EXPECT_TRUE(c.collect(400ms).empty());

  // The stored clip is emptied only by the end of that very clip; "end" goes out either way.
  set_webhook_clip(kAudio);
  // White space around the JSON string is accepted. This is the end of the video, so the stored
  // audio clip must stay.
  sh.emit_backend("kvq-clip-ended", " \"" + kVideo + "\" \n");
  auto r = c.next(3s);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["body"], "end " + kVideo);
  EXPECT_EQ(webhook_clip(), kAudio);

  // Now the ended clip is the stored one, so it is emptied.
  sh.emit_backend("kvq-clip-ended", "\"" + kAudio + "\"");
  r = c.next(3s);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["body"], "end " + kAudio);
  EXPECT_EQ(webhook_clip(), std::nullopt);
}

TEST(WebhookQueues, AnEndpointThatNeverAnswersKeepsABoundedQueueAndHoldsNoOneElseUp) {
  CaptureServer c({"--status", "/dead=never"});
  ASSERT_TRUE(c.ok());
  rt::start();
  // The total time-out sets the pace of the dead queue: each request there takes about 300 ms
  // before the next can go out.
  HttpClient client(HttpClientConfig{.connect_timeout = std::chrono::milliseconds(1000),
                                     .total_timeout = std::chrono::milliseconds(300)});
  constexpr std::size_t kWaiting = 4;
  WebhookQueues queues(client, kWaiting);
  vorn::testing::LogCapture log({"vorn_ziru::webhook"});
  constexpr int kEvents = 20;
  // The first argument picks the queue, and the body carries the event's number, so the received
  // bodies tell which events survived.
  for (int i = 0; i < kEvents; ++i) queues.enqueue("dead", WebhookRequest{"dead", c.url("/dead"), std::to_string(i)});
  queues.enqueue("live", WebhookRequest{"live", c.url("/live"), "go"});

  // The live endpoint is served while the dead one stalls: it does not wait behind the
  // dead one's queue (at least four time-outs long).
  std::vector<nlohmann::json> got;
  ASSERT_TRUE(eventually(
      [&] {
        if (auto r = c.next(100ms)) got.push_back(*r);
        return find_path(got, "/live") != nullptr;
      },
      3s));
  // The live request and at most two dead ones: it arrived before the dead queue had sent a third,
  // which takes about two time-outs.
  EXPECT_LE(got.size(), 3u);

  // The dead endpoint gets its requests one after the other: the one on its way when the
  // burst came, then the newest that waited; the older ones were dropped with a line each.
  ASSERT_TRUE(eventually(
      [&] {
        if (auto r = c.next(100ms)) got.push_back(*r);
        std::vector<std::string> bodies;
        for (const auto& r : got)
          if (path_of(r) == "/dead") bodies.push_back(r["body"]);
        return !bodies.empty() && bodies.back() == std::to_string(kEvents - 1);
      },
      10s));
  std::vector<int> dead;
  for (const auto& r : got)
    if (path_of(r) == "/dead") dead.push_back(std::stoi(r["body"].get<std::string>()));
  // Events 16 to 19 always arrive. A fifth request is there if one was already on its way, and so
  // out of the queue, before the burst filled it.
  ASSERT_GE(dead.size(), kWaiting);
  ASSERT_LE(dead.size(), kWaiting + 1);
  EXPECT_TRUE(std::is_sorted(dead.begin(), dead.end()));
  for (std::size_t i = 0; i < kWaiting; ++i) EXPECT_EQ(dead[dead.size() - 1 - i], kEvents - 1 - static_cast<int>(i));
  const auto lines = log.lines();
  const auto drops = std::count(lines.begin(), lines.end(),
                                "WARN webhook 'dead': " + std::to_string(kWaiting) + " requests already waiting, dropped the oldest");
  // Each event is either received or dropped with a line. With 0 on its way and 1 to 4 waiting,
  // events 5 to 19 each push one out: 15 drops and 5 received make 20.
  EXPECT_EQ(static_cast<std::size_t>(drops) + dead.size(), static_cast<std::size_t>(kEvents));
  // A request that timed out is not sent again.
  EXPECT_TRUE(c.collect(500ms).empty());
}

TEST(HttpClient, AtMostFourRequestsRunAtOnceAndTheRestQueue) {
  CaptureServer c({"--status", "/s=never"});
  ASSERT_TRUE(c.ok());
  rt::start();
  HttpClient client(HttpClientConfig{.connect_timeout = std::chrono::milliseconds(1000),
                                     .total_timeout = std::chrono::milliseconds(800)});
  std::atomic<int> failed{0};
  std::string error;
  std::mutex mu;
  for (int i = 0; i < 6; ++i) {
    // The lambda captures nothing, because the closure is gone at the end of this statement while
    // the coroutine still runs. Parameters are kept in the coroutine frame, and the wait for six
    // failures below covers the locals they point to.
    rt::spawn([](HttpClient* cl, std::string url, std::atomic<int>* n, std::mutex* m, std::string* e) -> rt::Task<void> {
      auto post = cl->post(url, "application/json", "{}");
      auto r = co_await std::move(post);
      if (!r) {
        std::lock_guard lock(*m);
        *e = r.error().plain();
        ++*n;
      }
    }(&client, c.url("/s"), &failed, &mu, &error));
  }
  // 500 ms is shorter than the 800 ms time-out, so no slot has come free yet and the other two
  // must still be queued.
  EXPECT_EQ(c.collect(500ms).size(), 4u);
  EXPECT_EQ(c.collect(1000ms).size(), 2u);  // after the first four time out
  ASSERT_TRUE(eventually([&] { return failed == 6; }, 3s));
  // Each task writes the text and raises the counter while it holds this mutex, so after six
  // failures the text is complete.
  std::lock_guard lock(mu);
  EXPECT_NE(error.find("timed out"), std::string::npos) << error;
}

TEST(HttpClient, ProxySettingsOfTheEnvironmentAreIgnored) {
  CaptureServer c({"--status", "/made=201"});
  ASSERT_TRUE(c.ok());
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  for (const char* var : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::setenv(var, dead.c_str(), 1);
  }
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // The client is made after the variables are set, so it would notice them whether it reads them
  // now or at the request.
  HttpClient client;
  auto r = run_task(client.post(c.url("/made"), "text/plain", "x"));
  ASSERT_TRUE(r.ok()) << r.error().plain();
  // The status comes back as the value, here one other than 200. Had the request gone to the
  // closed proxy port, it would have failed.
  EXPECT_EQ(*r, 201);
  auto req = c.next(1s);
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)["headers"]["content-type"], "text/plain");
  // Without this header the body goes out at once and does not wait for the server's go-ahead.
  EXPECT_FALSE((*req)["headers"].contains("expect"));
}
