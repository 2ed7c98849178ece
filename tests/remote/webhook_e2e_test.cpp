// Webhooks from the real program (vorn-testhost): a clip ending on a kvq output reaches the
// endpoints through the start-up's clip-end listener; capture servers on 127.0.0.1 (http and
// https) record what arrives, the program's log what could not be delivered.
#include <gtest/gtest.h>

#include "webhook_support.h"

using namespace vorn;
using namespace vorn::remote::test;

namespace {

void clip_ended(TestProgram& p, const nlohmann::json& payload) {
  p.call("test_emit", {{"event", "kvq-clip-ended"}, {"payload", payload}});
}

}  // namespace

TEST(WebhookProgram, ClipEndsReachTheMatchingEndpointsAndFailuresAreLogged) {
  TempDir certs;
  ASSERT_TRUE(make_certificate(certs));
  CaptureServer c({"--status", "/e=404"});
  CaptureServer trouble({"--status", "/s=never", "--status", "/r=302", "--status", "/p=500"});
  CaptureServer tls({"--tls", (certs / "cert.pem").string(), (certs / "key.pem").string()});
  ASSERT_TRUE(c.ok() && trouble.ok() && tls.ok());
  const auto video_only = EndpointFilter::video_only;
  TestProgram p;
  p.write_library(two_clip_library({
      endpoint("A", c.url("/a?n={{CLIP_NAME}}&ip={{VORN_IP}}"), EndpointFilter::both, kAllPlaceholders),
      endpoint("V", c.url("/v"), video_only),
      endpoint("U", c.url("/u"), EndpointFilter::audio_only),
      endpoint("", c.url("/e")),
      endpoint("B", "  "),
      endpoint("closed", "http://127.0.0.1:" + std::to_string(closed_port()) + "/x", video_only),
      endpoint("silent", trouble.url("/s"), video_only),
      endpoint("moved", trouble.url("/r"), video_only),
      endpoint("", "http://u:secret@127.0.0.1:" + std::to_string(trouble.port()) + "/p?key=hush", video_only),
      endpoint("tls", tls.url("/t", "https"), video_only),
  }));
  ASSERT_TRUE(p.start());

  const auto fired = std::chrono::steady_clock::now();
  clip_ended(p, kVideo);
  auto got = c.collect(500ms);
  EXPECT_EQ(paths(got), (std::set<std::string>{"/a", "/v", "/e"}));
  for (const auto& r : got) {
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
  }
  if (const auto* a = find_path(got, "/a")) {
    EXPECT_EQ((*a)["path"], "/a?n=A%20%22b%22%2Fc%0A&ip=");  // no default route here: no LAN address
    EXPECT_EQ((*a)["body"], R"({"name":"A \"b\"/c\n","id":")" + kVideo + R"(","scene":"Main","sceneId":")" + kMain +
                                R"(","ip":"","event":"end","type":"audio-video"})");
  }

  clip_ended(p, kAudio);
  got = c.collect(500ms);
  EXPECT_EQ(paths(got), (std::set<std::string>{"/a", "/u", "/e"}));
  if (const auto* a = find_path(got, "/a")) {
    EXPECT_NE((*a)["body"].get<std::string>().find(R"("event":"end","type":"audio-only")"), std::string::npos);
  }

  clip_ended(p, 42);
  clip_ended(p, {{"id", "x"}});
  EXPECT_TRUE(c.collect(300ms).empty());

  // While the silent endpoint's request hangs, its socket (like every other) is closed on exec.
  const auto sockets = process_sockets(p.host->pid());
  EXPECT_GE(sockets.count, 2);
  EXPECT_EQ(sockets.inheritable, std::vector<std::string>{});

  // The silent endpoint is given up on at the total time-out.
  ASSERT_TRUE(p.log_has("webhook 'silent'", 6s));
  EXPECT_LE(std::chrono::steady_clock::now() - fired, 6s);
  const std::string trouble_base = "http://127.0.0.1:" + std::to_string(trouble.port());
  const std::string e_url = c.url("/e");
  EXPECT_EQ(p.log_lines("webhook '" + e_url + "'"),
            std::vector<std::string>(2, "[WARN] webhook '" + e_url + "': 404 Not Found from " + e_url));
  EXPECT_EQ(p.log_lines("webhook 'moved'"),
            std::vector<std::string>{"[WARN] webhook 'moved': 302 Found from " + trouble_base + "/r"});
  const std::string shown = "http://***@127.0.0.1:" + std::to_string(trouble.port()) + "/p?***";
  EXPECT_EQ(p.log_lines(shown),
            std::vector<std::string>{"[WARN] webhook '" + shown + "': 500 Internal Server Error from " + shown});
  EXPECT_EQ(p.log().find("secret"), std::string::npos);
  EXPECT_EQ(p.log().find("hush"), std::string::npos);
  const auto failed = [&](const std::string& label) {
    auto lines = p.log_lines("webhook '" + label + "'");
    return lines.size() == 1 && lines[0].starts_with("[WARN] webhook '" + label + "': POST failed: ") ? lines[0] : "";
  };
  EXPECT_NE(failed("closed"), "");
  EXPECT_NE(failed("silent").find("timed out"), std::string::npos) << failed("silent");
  EXPECT_NE(failed("tls").find("certificate"), std::string::npos) << p.log();
  EXPECT_TRUE(p.log_lines("webhook 'B'").empty());
  EXPECT_TRUE(p.log_lines("webhook 'A'").empty());
  EXPECT_EQ(paths(trouble.collect(200ms)), (std::set<std::string>{"/s", "/r", "/p"}));  // the 302 is not followed
}

TEST(WebhookProgram, HttpsIsDeliveredWhenTheCertificateIsTrusted) {
  TempDir certs;
  ASSERT_TRUE(make_certificate(certs));
  CaptureServer tls({"--tls", (certs / "cert.pem").string(), (certs / "key.pem").string()});
  ASSERT_TRUE(tls.ok());
  TestProgram p;
  p.write_library(two_clip_library({endpoint("tls", tls.url("/t?e={{EVENT_TYPE}}", "https"))}));
  ASSERT_TRUE(p.start({"--ca-file", (certs / "cert.pem").string()}));
  clip_ended(p, kAudio);
  auto r = tls.next(3s);
  ASSERT_TRUE(r) << p.log();
  EXPECT_EQ((*r)["path"], "/t?e=end");
  EXPECT_EQ((*r)["body"], "{}");
  EXPECT_TRUE(p.log_lines("webhook").empty());
}

TEST(WebhookProgram, TheLanAddressIsTheSourceOfTheRouteOut) {
  RoutedPeerNamespace peer;
  if (!peer.ready()) GTEST_SKIP() << "no second network namespace here";
  ASSERT_EQ(run_cmd({"ip", "route", "add", "default", "via", "10.231.7.2"}).code, 0);
  CaptureServer c;
  ASSERT_TRUE(c.ok());
  TestProgram p;
  p.write_library(two_clip_library({endpoint("A", c.url("/a?ip={{VORN_IP}}"), EndpointFilter::both, R"({"ip":"{{VORN_IP}}"})")}));
  ASSERT_TRUE(p.start());
  clip_ended(p, kVideo);
  auto r = c.next(3s);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["path"], "/a?ip=10.231.7.1");
  EXPECT_EQ((*r)["body"], R"({"ip":"10.231.7.1"})");
}
