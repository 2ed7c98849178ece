// The endpoint commands: the stored-clip rule on its own, then the list and webhook_fire
// through the real start-up, with the capture server as the outside gear.
#include "library/library_host.h"
#include "playback/endpoint_cmds.h"
#include "outbound/webhook.h"
#include "remote/webhook_support.h"

namespace vorn::testing {
namespace {

using remote::test::CaptureServer;
using remote::test::kAudio;
using remote::test::kVideo;

// Each row puts the store into a known state, makes one call, then checks the returned id and what
// the store holds. A given id wins over the stored one, so "foo" with B returns B while A stays
// stored. A stop empties the store even when it names another clip than the stored one.
TEST(WebhookEventClip, StartStoresStopEmptiesOthersLeaveTheStoreAlone) {
  using Opt = std::optional<std::string>;
  // clip_id is the call's argument and stored is the state before it; target is the returned id
  // and stored_after the state left behind. An empty optional stands for no id at all.
  struct Case {
    const char* event;
    Opt clip_id;
    Opt stored;
    Opt target;
    Opt stored_after;
  } cases[] = {
      {"start", "A", std::nullopt, "A", "A"},
      {"pause", std::nullopt, "A", "A", "A"},
      {"stop", "B", "A", "B", std::nullopt},
      {"stop", std::nullopt, "A", "A", std::nullopt},
      {"pause", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"stop", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"start", "unknown", "A", "unknown", "unknown"},
      {"foo", "B", "A", "B", "A"},
      {"Start", "B", "A", "B", "A"},  // only the exact word stores
      {"end", "B", "A", "B", "A"},
  };
  for (const auto& c : cases) {
    // The store outlives a row, so it has to be set or emptied here. Otherwise the first row's A
    // would still be there for later rows.
    if (c.stored) outbound::set_webhook_clip(*c.stored);
    else outbound::clear_webhook_clip();
    EXPECT_EQ(playback::webhook_event_clip(c.event, c.clip_id), c.target) << c.event;
    EXPECT_EQ(outbound::webhook_clip(), c.stored_after) << c.event << " " << c.clip_id.value_or("-");
  }
  // Leaves nothing stored for a test that runs later in the same process.
  outbound::clear_webhook_clip();
}

class EndpointsHost : public LibraryHost {};

TEST_F(EndpointsHost, TheListIsStoredAsSentAndRefusalsChangeNothing) {
  seed_and_start(seed_state({seed_scene("s")}));
  EXPECT_EQ(ok("get_endpoints"), json::array());

  // The first entry leaves out name, body and filter and carries an unknown key; the second has an
  // empty id, a blank url and a body that is not JSON. Both are accepted: gaps are filled with ""
  // and "both", the unknown key is dropped, and odd values stay as they are.
  const json sent = json::array({{{"id", "e1"}, {"url", "http://example.invalid/x"}, {"extra", 1}},
                                 {{"id", ""}, {"name", "B"}, {"url", " "}, {"body", "not json"}, {"filter", "audio_only"}}});
  ASSERT_EQ(ok("update_endpoints", {{"endpoints", sent}}), json());
  const json want = json::array(
      {{{"id", "e1"}, {"name", ""}, {"url", "http://example.invalid/x"}, {"body", ""}, {"filter", "both"}},
       {{"id", ""}, {"name", "B"}, {"url", " "}, {"body", "not json"}, {"filter", "audio_only"}}});
  EXPECT_EQ(ok("get_endpoints"), want);
  EXPECT_EQ(state_file()["endpoints"], want);
  // The raw reply text pins the order in which the keys are written. rfind with position 0 matches
  // at the very start or not at all.
  EXPECT_EQ(raw("get_endpoints").rfind(R"([{"id":"e1","name":"","url":"http://example.invalid/x","body":"","filter":"both"})", 0), 0u);

  // Taken once before the four refused updates and compared after the last, so a write by one of
  // them would show.
  const auto before = stamp();
  EXPECT_NE(err("update_endpoints", {{"endpoints", json::array({{{"id", "x"}}})}}).find("missing field `url`"),
            std::string::npos);
  // The first entry is complete and the second is not. The whole list is refused, and the later
  // get_endpoints shows that "ok" was not kept either.
  EXPECT_NE(err("update_endpoints", {{"endpoints", json::array({{{"id", "ok"}, {"url", "u"}}, {{"name", "n"}}})}})
                .find("missing field `id`"),
            std::string::npos);
  const auto bad_filter =
      err("update_endpoints", {{"endpoints", json::array({{{"id", "x"}, {"url", "u"}, {"filter", "BOTH"}}})}});
  EXPECT_NE(bad_filter.find("unknown variant"), std::string::npos) << bad_filter;
  EXPECT_NE(bad_filter.find("`both`, `video_only`, `audio_only`"), std::string::npos) << bad_filter;
  EXPECT_NE(err("update_endpoints", {{"endpoints", "x"}}).find("invalid args `endpoints`"), std::string::npos);
  EXPECT_EQ(stamp(), before);
  EXPECT_EQ(ok("get_endpoints"), want);

  // An empty list is a valid update: it replaces both entries and is saved as [].
  ASSERT_EQ(ok("update_endpoints", {{"endpoints", json::array()}}), json());
  EXPECT_EQ(ok("get_endpoints"), json::array());
  EXPECT_EQ(state_file()["endpoints"], json::array());
}

TEST_F(EndpointsHost, FireSendsForTheClipOrTheStoredOneToTheEndpointsItsTypeAdmits) {
  CaptureServer cap;
  ASSERT_TRUE(cap.ok());
  // The endpoint's name is also its path on the capture server, so a request's path tells which
  // endpoint sent it. The filled-in body shows which event and clip it was sent for.
  auto ep = [&](const std::string& name, EndpointFilter f) {
    return remote::test::endpoint(name, cap.url("/" + name), f, R"({"e":"{{EVENT_TYPE}}","id":"{{CLIP_UUID}}"})");
  };
  State st = remote::test::two_clip_library({ep("both", EndpointFilter::both), ep("video", EndpointFilter::video_only),
                                             ep("audio", EndpointFilter::audio_only),
                                             remote::test::endpoint("file", "file:///etc/passwd")});
  st.settings = seed_settings();
  seed_and_start(st);

  // Fires once and returns "path event id" for each request that arrived. A set is used because
  // the endpoints may deliver in either order.
  auto fired = [&](const json& args, size_t expected = 2) {
    EXPECT_EQ(ok("webhook_fire", args), json()) << args;
    // The expected requests come within a second; anything more within 100 ms after.
    std::vector<json> requests;
    // With an expected count of 0 this loop is skipped and the 100 ms window below is the whole
    // wait.
    for (size_t i = 0; i < expected; ++i)
      if (auto r = cap.next(std::chrono::seconds(1))) requests.push_back(*r);
    for (auto& r : cap.collect(std::chrono::milliseconds(100))) requests.push_back(std::move(r));
    std::set<std::string> got;
    for (const auto& r : requests)
      got.insert(remote::test::path_of(r) + " " + json::parse(r["body"].get<std::string>())["e"].get<std::string>() +
                 " " + json::parse(r["body"].get<std::string>())["id"].get<std::string>());
    return got;
  };
  using Set = std::set<std::string>;
  // The order of these calls matters, since each leaves the store for the next. The start stores
  // the video clip, the pause with a null id picks it up, and the stop names the audio clip yet
  // empties the store.
  EXPECT_EQ(fired({{"event", "start"}, {"clipId", kVideo}}), (Set{"/both start " + kVideo, "/video start " + kVideo}));
  EXPECT_EQ(fired({{"event", "pause"}, {"clipId", nullptr}}), (Set{"/both pause " + kVideo, "/video pause " + kVideo}));
  EXPECT_EQ(fired({{"event", "stop"}, {"clipId", kAudio}}), (Set{"/both stop " + kAudio, "/audio stop " + kAudio}));
  EXPECT_EQ(fired({{"event", "pause"}}, 0), Set{});  // the stop emptied the store
  // Nothing is sent for an unknown id, but the start still stores it.
  EXPECT_EQ(fired({{"event", "start"}, {"clipId", "no-such-item"}}, 0), Set{});
  EXPECT_EQ(fired({{"event", "foo"}}, 0), (Set{}));  // for the stored unknown id: nothing to send
  EXPECT_EQ(fired({{"event", "foo"}, {"clipId", kAudio}}), (Set{"/both foo " + kAudio, "/audio foo " + kAudio}));

  EXPECT_NE(err("webhook_fire", json::object()).find("invalid args `event`"), std::string::npos);
  EXPECT_NE(err("webhook_fire", {{"event", "start"}, {"clipId", 5}}).find("invalid args `clipId`"), std::string::npos);
  EXPECT_EQ(cap.collect(std::chrono::milliseconds(100)).size(), 0u);
}

}  // namespace
}  // namespace vorn::testing
