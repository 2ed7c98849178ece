// The control routes in the real program (vorn-testhost with its output recorders and the
// recording libmpv stand-in), driven with curl, followed by a python3-websockets client, with
// the webhook endpoint and the titler receiver on one capture server.
#include <gtest/gtest.h>

#include "program_fixture.h"
#include "support/lavfi_media.h"
#include "transport_fixture.h"
#include "webhook_support.h"

using namespace vorn;
using namespace vorn::remote::test;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// What one output's recorder printed: "Play" with its request, "Stop", "Pause".
struct Taken {
  std::vector<Json> ndi, kvq_video, kvq_audio;
  bool empty() const { return ndi.empty() && kvq_video.empty() && kvq_audio.empty(); }
};

struct Rig {
  CaptureServer capture;
  TransportFiles files;
  Program p;

  // The clips are stand-in files: what a start does with them is under test here.
  Rig() { p.args = {"--media-check", "none"}; }

  bool start() {
    if (!capture.ok()) return false;
    p.write_library(files.library({endpoint("hook", capture.url("/hook"), EndpointFilter::both, "{{EVENT_TYPE}} {{CLIP_UUID}}")}));
    if (!p.start()) return false;
    return p.call("test_record_outputs").contains("ok");
  }
  // The lines of one event the program prints: waits (up to 3 s) for `expect` of them, then
  // `grace` longer for any more. What is sent is queued before the reply, and the
  // recorders print within milliseconds of it.
  std::vector<Json> take(const std::string& event, std::size_t expect, std::chrono::milliseconds grace = 40ms) {
    std::vector<Json> out;
    auto next = [&](Clock::time_point until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      auto j = p.host->wait_for([&](const Json& l) { return l.value("event", "") == event; }, left);
      if (j) out.push_back((*j)["payload"]);
      return j.has_value();
    };
    const auto cap = Clock::now() + 3s;
    while (out.size() < expect && next(cap)) {
    }
    const auto end = Clock::now() + grace;
    while (next(end)) {
    }
    return out;
  }
  Taken outputs(std::size_t expect) {
    Taken t;
    for (auto& line : take("testhost-output", expect)) {
      Json cmd = line["request"].is_null() ? Json(line["command"]) : Json{{line["command"], line["request"]}};
      const std::string out = line["output"];
      (out == "ndi" ? t.ndi : out == "kvq_video" ? t.kvq_video : t.kvq_audio).push_back(cmd);
    }
    return t;
  }
  std::optional<HttpReply> curl_get(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "5"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url(path));
    return curl(argv);
  }
  std::string body(const std::string& path) {
    auto r = curl_get(path);
    return r ? std::to_string(r->status) + " " + r->body : "no reply";
  }
  // The capture server's next `expect` requests (and any within `grace` after them), as
  // "hook <body>" and "titler <title> <position> <duration>".
  std::vector<std::string> captured(std::size_t expect, std::chrono::milliseconds grace = 150ms) {
    std::vector<Json> got;
    while (got.size() < expect) {
      auto r = capture.next(3s);
      if (!r) break;
      got.push_back(std::move(*r));
    }
    for (auto& r : capture.collect(grace)) got.push_back(std::move(r));
    std::vector<std::string> out;
    for (const auto& r : got) {
      if (path_of(r) == "/hook") {
        out.push_back("hook " + r["body"].get<std::string>());
      } else {
        auto b = Json::parse(r["body"].get<std::string>());
        out.push_back("titler " + b["title"].get<std::string>() + " " + b["position_sec"].dump() + " " +
                      b["duration_sec"].dump());
      }
    }
    std::sort(out.begin(), out.end());  // the webhook and the titler post race
    return out;
  }
};

Json play(const std::string& path, const std::string& id, double start, std::optional<double> end, Json rate,
          bool audio_only, bool loop) {
  return {{"Play",
           {{"end_secs", end ? Json(*end) : Json()},
            {"path", path},
            {"id", id},
            {"start_secs", start},
            {"in_secs", start},
            {"frame_rate", rate},
            {"audio_only", audio_only},
            {"loop_enabled", loop}}}};
}

std::unique_ptr<Host> ws_client(int expect) {
  auto h = std::make_unique<Host>(HostOptions{
      .program = "/usr/bin/python3",
      .args = {std::string(VORN_SOURCE_DIR) + "/tests/remote/ws_follow.py", std::to_string(kPort), "follow", "1",
               std::to_string(expect), "10"}});
  EXPECT_TRUE(h->start());
  EXPECT_TRUE(h->wait_event("ready", 10s));
  return h;
}

}  // namespace

TEST(TransportEndToEnd, StartPauseStopReachOutputsFeedConsoleTitlerAndWebhooks) {
  Rig r;
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(eventually(
      [&] {
        announce(announcement(r.capture.port()));
        return r.p.log().find("titler: receiver at") != std::string::npos;
      },
      3s));
  auto ws = ws_client(3);
  const Json v_play = play(r.files.proxy, kItemV, 12.5, 20.0, Json::array({25, 1}), false, true);

  EXPECT_EQ(r.body("/start/" + kItemV), R"(200 {"ok":true})");
  Taken t = r.outputs(2);
  EXPECT_EQ(t.ndi, std::vector<Json>{v_play});
  EXPECT_EQ(t.kvq_video, std::vector<Json>{v_play});
  EXPECT_TRUE(t.kvq_audio.empty());
  EXPECT_EQ(r.take("api-play", 1), (std::vector<Json>{Json{{"audioOnly", false}, {"id", kItemV}, {"startSecs", 12.5}}}));
  EXPECT_EQ(r.captured(2), (std::vector<std::string>{"hook start " + kItemV, "titler Opener 12.5 40.0"}));

  EXPECT_EQ(r.body("/pause"), R"(200 {"ok":true})");
  EXPECT_EQ(r.body("/pause"), R"(200 {"ok":true})");
  t = r.outputs(6);
  for (const auto* q : {&t.ndi, &t.kvq_video, &t.kvq_audio}) EXPECT_EQ(*q, (std::vector<Json>{"Pause", "Pause"}));
  EXPECT_EQ(r.captured(4), (std::vector<std::string>{"hook pause " + kItemV, "hook pause " + kItemV, "titler  0.0 0.0",
                                                          "titler  0.0 0.0"}));
  EXPECT_EQ(r.body("/stop"), R"(200 {"ok":true})");
  EXPECT_EQ(r.body("/stop"), R"(200 {"ok":true})");
  t = r.outputs(6);
  for (const auto* q : {&t.ndi, &t.kvq_video, &t.kvq_audio}) EXPECT_EQ(*q, (std::vector<Json>{"Stop", "Stop"}));
  EXPECT_EQ(r.take("api-stop", 2), (std::vector<Json>{nullptr, nullptr}));
  EXPECT_EQ(r.captured(3), (std::vector<std::string>{"hook stop " + kItemV, "titler  0.0 0.0", "titler  0.0 0.0"}));
  auto got = ws->wait_event("got", 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Json::array({Json::array({R"({"event":"play","id":")" + kItemV + R"("})", R"({"event":"stop"})",
                                            R"({"event":"stop"})"})}));

  // By scene and clip name, letters folded.
  EXPECT_EQ(r.body("/start/intro/OPENER"), R"(200 {"ok":true})");
  t = r.outputs(2);
  EXPECT_EQ(t.ndi, std::vector<Json>{v_play});
  EXPECT_EQ(t.kvq_video, std::vector<Json>{v_play});
  EXPECT_EQ(r.body("/stop"), R"(200 {"ok":true})");
  (void)r.outputs(3);

  // An audio item plays (not mixes) on the audio output; a missing proxy plays the local file.
  EXPECT_EQ(r.body("/start/" + kItemA), R"(200 {"ok":true})");
  t = r.outputs(2);
  const Json a_play = play(r.files.bed, kItemA, 0.0, std::nullopt, nullptr, true, false);
  EXPECT_EQ(t.ndi, std::vector<Json>{a_play});
  EXPECT_EQ(t.kvq_audio, std::vector<Json>{a_play});
  EXPECT_TRUE(t.kvq_video.empty());
  EXPECT_EQ(r.body("/start/" + kItemP), R"(200 {"ok":true})");
  t = r.outputs(2);
  ASSERT_EQ(t.kvq_video.size(), 1u);
  EXPECT_EQ(t.kvq_video[0]["Play"]["path"], r.files.p_local);
  EXPECT_EQ(r.take("api-play", 3).size(), 3u);
  EXPECT_EQ(r.take("api-stop", 1).size(), 1u);
  // OPENER: start, title, stop, clear; A and P: start.
  EXPECT_EQ(r.captured(6).size(), 6u);

  // Nothing to play, nothing found, refused or malformed: no trace anywhere.
  struct Quiet {
    std::string path;
    std::vector<std::string> extra;
    std::string reply;
  };
  const std::vector<Quiet> quiet = {
      {"/start/LIVE/Late", {}, R"(200 {"error":"clip not found","ok":false})"},
      {"/start/Nope/x", {}, R"(200 {"error":"scene not found","ok":false})"},
      {"/start/no-such-id", {}, R"(200 {"ok":true})"},
      {"/start/" + kItemN, {}, R"(200 {"ok":true})"},
      {"/start/" + kItemV, {"-H", "Sec-Fetch-Site: cross-site"}, "403 Cross-site request refused\n"},
      {"/start/%FF", {}, "400 Invalid URL: a path value is not valid UTF-8\n"},
      {"/start/", {}, "404 "},
      {"/start/a/b/c", {}, "404 "},
      {"/stop", {"-X", "POST"}, "405 "},
  };
  for (const auto& q : quiet) {
    auto reply = r.curl_get(q.path, q.extra);
    ASSERT_TRUE(reply) << q.path;
    EXPECT_EQ(std::to_string(reply->status) + " " + reply->body, q.reply) << q.path;
  }
  EXPECT_TRUE(r.outputs(0).empty());
  EXPECT_TRUE(r.take("api-play", 0).empty());
  EXPECT_TRUE(r.take("api-stop", 0).empty());
  EXPECT_TRUE(r.captured(0).empty());

  // HEAD does everything GET does, without a body.
  auto head = r.curl_get("/start/" + kItemV, {"-I"});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  t = r.outputs(2);
  EXPECT_EQ(t.ndi, std::vector<Json>{v_play});
  EXPECT_EQ(t.kvq_video, std::vector<Json>{v_play});
  EXPECT_EQ(r.take("api-play", 1).size(), 1u);

  // A gone output drops its commands; the others and the reply carry on.
  ASSERT_TRUE(r.p.call("test_drop_output", {{"output", "kvq_audio"}}).contains("ok"));
  EXPECT_EQ(r.body("/start/" + kItemA), R"(200 {"ok":true})");
  EXPECT_EQ(r.body("/stop"), R"(200 {"ok":true})");
  t = r.outputs(3);
  EXPECT_EQ(t.ndi, (std::vector<Json>{a_play, "Stop"}));
  EXPECT_EQ(t.kvq_video, std::vector<Json>{"Stop"});
  EXPECT_TRUE(t.kvq_audio.empty());
}

// A remote start records the item's stored volume where the outputs read it, by id and by
// scene and clip name alike, as the console's fire does.
TEST(TransportEndToEnd, ARemoteStartPlaysTheClipAtTheOperatorsVolume) {
  Rig r;
  ASSERT_TRUE(r.capture.ok());
  State st = r.files.library();
  st.media[0].volume_scale = 0.4;   // V
  st.media[1].volume_scale = 0.25;  // A, "Bed" in scene "Live"
  r.p.write_library(st);
  ASSERT_TRUE(r.p.start());
  ASSERT_TRUE(r.p.call("test_record_outputs").contains("ok"));
  auto volumes = [&] { return r.p.call("test_state")["ok"]["clip_volumes"]; };
  EXPECT_EQ(volumes(), Json::object()) << "nothing before a start";
  EXPECT_EQ(r.body("/start/" + kItemV), R"(200 {"ok":true})");
  EXPECT_EQ(r.body("/start/live/bed"), R"(200 {"ok":true})");
  EXPECT_EQ(volumes(), (Json{{kItemV, 0.4}, {kItemA, 0.25}}));
}

// A start of a file that cannot play tells the operator and the controller why and puts
// nothing on air (no play, no webhook); the next good clip starts at once.
TEST(TransportEndToEnd, AStartOfAFileThatCannotPlayIsToldAndSendsNothing) {
  Rig r;
  r.p.args.clear();  // the real check
  ASSERT_TRUE(r.capture.ok());
  State st = r.files.library({endpoint("hook", r.capture.url("/hook"), EndpointFilter::both, "{{EVENT_TYPE}} {{CLIP_UUID}}")});
  MediaItem& late = st.media[4];
  const std::string good = vorn::testing::lavfi_media(
      "start-good.mp4", {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  late.local_path = good;
  r.p.write_library(st);
  ASSERT_TRUE(r.p.start());
  ASSERT_TRUE(r.p.call("test_record_outputs").contains("ok"));

  struct Case {
    std::string route, path, why;
  };
  const Case bad[] = {{"/start/" + kItemV, r.files.proxy, "Invalid data found when processing input"},
                      {"/start/live/bed", r.files.bed, "No such file or directory"}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.route);
    const std::string message = "Cannot play " + c.path + ": " + c.why;
    const Json refusal = {{"error", message}, {"ok", false}};
    EXPECT_EQ(r.body(c.route), "200 " + refusal.dump());
    EXPECT_EQ(r.take("vorn-notify", 1),
              (std::vector<Json>{Json{{"source", "Media"}, {"severity", "error"}, {"message", message}}}));
    EXPECT_TRUE(r.outputs(0).empty());
    EXPECT_TRUE(r.take("api-play", 0).empty());
  }
  EXPECT_TRUE(r.captured(0).empty()) << "no start webhook for a start that played nothing";

  EXPECT_EQ(r.body("/start/" + kItemLate), R"(200 {"ok":true})");
  Taken t = r.outputs(2);
  EXPECT_EQ(t.ndi.size(), 1u);
  EXPECT_EQ(t.kvq_video.size(), 1u);
}

TEST(TransportEndToEnd, RewindAndResumeActOnTheLocalPlayerOnly) {
  Rig r;
  ASSERT_TRUE(r.start());
  auto state = r.p.call("test_player", {{"fake", true}, {"state", "paused"}, {"start", 3.5}});
  ASSERT_EQ(state["ok"], (Json{{"state", "paused"}, {"start", 3.5}}));

  EXPECT_EQ(r.body("/rewind"), R"(200 {"ok":true})");
  EXPECT_EQ(r.take("testhost-mpv", 1), std::vector<Json>{Json::array({"seek", "3.5", "absolute"})});
  EXPECT_EQ(r.body("/start"), R"(200 {"ok":true})");
  EXPECT_EQ(r.take("testhost-mpv", 1), std::vector<Json>{Json::array({"set", "pause", "false"})});
  EXPECT_EQ(r.p.call("test_player")["ok"]["state"], "playing");
  EXPECT_EQ(r.body("/start"), R"(200 {"ok":true})");  // not paused: no player call
  EXPECT_TRUE(r.take("testhost-mpv", 0).empty());

  r.p.call("test_player", {{"seekError", true}});
  EXPECT_EQ(r.body("/rewind"), R"(200 {"ok":true})");
  EXPECT_EQ(r.take("testhost-mpv", 1).size(), 1u);
  EXPECT_TRUE(r.outputs(0).empty());  // the outputs are left alone
  EXPECT_EQ(r.p.log().find("mpv seek"), std::string::npos);
}
