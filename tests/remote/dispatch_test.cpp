// The router as the server calls it: guard, Host check, routing, methods, values, and the
// scene routes' exact replies and effects. Peers are injected.
#include <gtest/gtest.h>

#include "api_fixture.h"

using namespace vorn;
using namespace vorn::remote;
using namespace vorn::remote::test;
using vorn::testing::read_file;
namespace fs = std::filesystem;

TEST(Dispatch, MethodAndTargetGiveTheStatus) {
  Api a;
  struct Case {
    std::string method, target;
    unsigned status;
  };
  // The rows also fix which answer wins. An unknown path is 404 for every method tried, as "POST
  // /nope" shows, and a known path with a wrong method is 405. A value that doesn't decode is 400.
  // Method names are case-sensitive, so "get" counts as a wrong method.
  const std::vector<Case> cases = {
      {"GET", "/nope", 404},
      {"GET", "/list/scene/", 404},
      {"GET", "/list/scene", 200},
      {"GET", "/list/scene?verbose=1", 200},
      {"HEAD", "/list/scene", 200},
      {"GET", "/%6Cist/scene", 404},  // literal segments are not decoded
      {"GET", "/scene/%FF", 400},
      {"GET", "/list/scene/%C3", 400},
      {"GET", "/start/x", 200},  // no such item: ok, and nothing else
      {"GET", "/stop", 200},
      {"GET", "/start/", 404},
      {"GET", "/start/a/b/c", 404},
      {"GET", "/start/%FF", 400},
      {"GET", "/start/Intro/%FF", 400},
      {"POST", "/stop", 405},
      {"GET", "/ws", 400},           // not a WebSocket opening
      {"GET", "/files/a.mp4", 404},  // in no library item
      {"GET", "", 404},
      {"GET", "*", 404},
      {"POST", "/list/scene", 405},
      {"DELETE", "/scene/Intro", 405},
      {"get", "/list/scene", 405},
      {"POST", "/nope", 404},
  };
  for (const auto& c : cases) {
    auto r = a.call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.status == 404) {
      EXPECT_TRUE(r.body.empty());
      EXPECT_FALSE(r.header("Content-Type")) << c.target;
    }
    if (c.status == 405) {
      EXPECT_EQ(r.header("Allow"), "GET, HEAD");
    }
  }
  EXPECT_EQ(a.library().active_scene_id, kScene1);  // a refused method changes nothing
}

TEST(Dispatch, GuardAdmitsLoopbackAndApprovedPeersOnly) {
  Api a;
  for (auto peer : {"127.0.0.1", "127.8.9.10", "::1"}) EXPECT_EQ(a.call("GET", "/list/scene", peer).status, 200u) << peer;
  EXPECT_TRUE(pending_client_texts(*a.api.access).empty());

  for (auto peer : {"::ffff:127.0.0.1", "10.0.0.5"}) {
    for (auto target : {"/nope", "/list/scene"}) {
      auto r = a.call("GET", target, peer, {{"X-Forwarded-For", "127.0.0.1"}});
      EXPECT_EQ(r.status, 403u) << peer;
      EXPECT_EQ(r.body, kNotAuthorizedText);
      // Fixes the length separately, because the comparison with the constant would still pass if
      // the constant itself were edited.
      EXPECT_EQ(r.body.size(), 61u);
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(a.call("POST", "/stop", "10.0.0.5").status, 403u);
  // Five refused requests leave two entries: a peer is queued once however often it calls, and the
  // one that called first comes first.
  EXPECT_EQ(pending_client_texts(*a.api.access), (std::vector<std::string>{"::ffff:127.0.0.1", "10.0.0.5"}));

  // Approval changes the shared list in place, so the very next request from this address is let
  // in.
  ASSERT_TRUE(approve_client(*a.api.access, "10.0.0.5"));
  EXPECT_EQ(a.call("GET", "/list/scene", "10.0.0.5").status, 200u);
  EXPECT_EQ(a.call("GET", "/nope", "10.0.0.5").status, 404u);
}

TEST(Dispatch, EveryPeerMustNameThisMachine) {
  Api a;
  const std::string me = host_name();
  std::vector<std::string> good = {"localhost", "LOCALHOST:7878", "127.0.0.1", "127.0.0.1:7878", "10.1.2.3:80",
                                   "[::1]:7878", "[::1]", "[::1]:", "::1", "localhost:", ""};
  // With no host name the entries built below would shrink to ":7878" and ".local", which aren't
  // names of this machine.
  if (!me.empty()) {
    good.push_back(me);
    good.push_back(me + ":7878");
    good.push_back(me + ".local");
    std::string upper = me;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which a plain char can hold.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    good.push_back(upper + ".LOCAL:7878");
  }
  ASSERT_TRUE(approve_client(*a.api.access, "10.0.0.5"));
  // Loopback, an approved client, and one that waits for approval (refused for its Host
  // first, so a rebinding page cannot even queue it).
  for (const char* peer : {"127.0.0.1", "10.0.0.5", "10.0.0.9"}) {
    // The waiting peer gets 403 in both loops, but for different reasons. With a good Host the
    // guard refuses it and queues it; with a bad one the Host check answers first, which the body
    // text in the second loop proves.
    const bool admitted = std::string(peer) != "10.0.0.9";
    for (const auto& h : good)
      EXPECT_EQ(a.call("GET", "/list/scene", peer, {{"Host", h}}).status, admitted ? 200u : 403u) << peer << " " << h;
    EXPECT_EQ(a.call("GET", "/list/scene", peer, {}).status, admitted ? 200u : 403u) << peer;

    // The name has to match as a whole, so a known name with something before or after it fails.
    // So do an unclosed bracket, text after the bracket, a port that isn't a number and an IPv4
    // address in brackets.
    for (std::string h : std::vector<std::string>{"rebind.example", "rebind.example:7878", "localhost.evil", "[::1",
                                                  "[::1]x", "localhost:abc", "[1.2.3.4]", "evil.localhost", me + ".evil",
                                                  "1.2.3.4.evil"}) {
      // The routes differ in kind and one doesn't exist, yet the reply is the same: the Host check
      // runs before routing.
      for (const char* target : {"/list/scene", "/stop", "/files/a.mp4", "/preview/frame", "/ws", "/nope"}) {
        auto r = a.call("GET", target, peer, {{"Host", h}});
        EXPECT_EQ(r.status, 403u) << peer << " " << h << " " << target;
        EXPECT_EQ(r.body, "Forbidden host\n");
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      }
    }
    // Two Host headers are refused even though the first one is good. Header names ignore case, so
    // "host" counts as the second.
    EXPECT_EQ(a.call("GET", "/list/scene", peer, {{"Host", "localhost"}, {"host", "rebind.example"}}).status, 403u);
  }
  EXPECT_EQ(a.call("GET", "/list/scene", "::1", {{"Host", "localhost"}, {"host", "rebind.example"}}).status, 403u);
  EXPECT_EQ(pending_client_texts(*a.api.access), std::vector<std::string>{"10.0.0.9"});  // queued by a request it may make
}

TEST(Dispatch, AnotherOriginIsRefusedOnEveryRouteFromEveryPeer) {
  Api a;
  ASSERT_TRUE(approve_client(*a.api.access, "10.0.0.5"));
  const http::Header host{"Host", "127.0.0.1:7878"};
  const std::vector<std::vector<http::Header>> own = {
      {host},
      {host, {"Origin", "vorn://localhost"}},  // the console's page
      {host, {"Referer", "vorn://localhost/index.html#bay"}},
      {host, {"Origin", "http://127.0.0.1:7878"}},  // a page of this server
      {host, {"Referer", "http://127.0.0.1:7878/files/x?y"}},
      {{"Host", "LocalHost"}, {"Origin", "http://localhost:80"}, {"Referer", "http://localhost/"}},
  };
  const std::vector<std::vector<http::Header>> foreign = {
      {host, {"Origin", "http://evil.example"}},
      {host, {"Referer", "http://evil.example/page.html"}},
      {host, {"Origin", "vorn://localhost"}, {"Referer", "https://evil.example/"}},
      {host, {"Origin", "null"}},  // a sandboxed page or a file
      {host, {"Origin", "http://127.0.0.1:8080"}},
      {host, {"Origin", "https://127.0.0.1:7878"}},
      {host, {"Referer", "file:///home/op/page.html"}},
      {host, {"Referer", "not a url"}},
      {{"Origin", "http://127.0.0.1:7878"}},  // no Host to be the API's own
  };
  const std::vector<std::string> routes = {"/start/" + kA, "/start", "/scene/Intro", "/list/scene", "/list/scene/Intro",
                                           "/stop",        "/pause", "/rewind",      "/ws",         "/preview/frame",
                                           "/files/a.mp4", "/nope"};
  // The third peer isn't approved, yet it receives the cross-site text and not the guard's. The
  // origin check therefore comes before the guard, and that is why the pending list is still empty
  // after the loops.
  for (const char* peer : {"127.0.0.1", "10.0.0.5", "10.0.0.9"}) {
    for (const auto& headers : foreign) {
      for (const auto& target : routes) {
        auto r = a.call("GET", target, peer, headers);
        EXPECT_EQ(r.status, 403u) << peer << " " << target << " " << headers.back().value;
        EXPECT_EQ(r.body, kCrossSiteText) << peer << " " << target;
      }
    }
  }
  // The routes above include "/scene/Intro", which would have made Intro the active scene if a
  // single refused request had reached its handler.
  EXPECT_EQ(a.library().active_scene_id, kScene1);
  EXPECT_TRUE(pending_client_texts(*a.api.access).empty());
  for (const char* peer : {"127.0.0.1", "10.0.0.5"}) {
    for (const auto& headers : own) {
      EXPECT_EQ(a.call("GET", "/list/scene", peer, headers).status, 200u) << peer << " " << headers.back().value;
      EXPECT_EQ(a.call("GET", "/stop", peer, headers).body, R"({"ok":true})") << peer << " " << headers.back().value;
    }
  }
}

TEST(Dispatch, OriginsAreComparedAsSchemeHostAndPort) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"HTTP://Example.COM:8080/x?y#z", "http://example.com:8080"},
      {"http://user:pw@h:80/p", "http://h"},
      {"https://h:80", "https://h:80"},
      {"http://[::1]:7878/", "http://[::1]:7878"},
      {"vorn://localhost/", "vorn://localhost"},
      {"null", std::nullopt},
      {"file:///x", std::nullopt},
      {"://h", std::nullopt},
      {"ht tp://h", std::nullopt},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(origin_of(url), origin) << url;
}

TEST(Dispatch, ControlRoutesRefuseRequestsAnotherSiteMade) {
  Api a;
  // A page on a sibling host sends "same-site" and is still another origin, so it is refused like
  // "cross-site", whatever the case of the value. Routes that only read stay open to such
  // requests; those that change something don't.
  for (auto site : {"cross-site", "same-site", "Cross-Site"}) {
    auto r = a.call("GET", "/scene/Intro", "127.0.0.1", {{"Sec-Fetch-Site", site}});
    EXPECT_EQ(r.status, 403u) << site;
    EXPECT_EQ(a.call("GET", "/list/scene", "127.0.0.1", {{"Sec-Fetch-Site", site}}).status, 200u);
  }
  EXPECT_EQ(a.library().active_scene_id, kScene1);
  // Browsers send "none" when the user opens the address directly, for example from a bookmark, so
  // no other page is behind the request.
  for (auto site : {"same-origin", "none"})
    EXPECT_EQ(a.call("GET", "/scene/Intro", "127.0.0.1", {{"Sec-Fetch-Site", site}}).body, R"({"ok":true})");
}

TEST(SceneRoutes, ListsAreExactBytes) {
  Api a;
  auto list = a.get("/list/scene");
  EXPECT_EQ(list.header("Content-Type"), "application/json");
  EXPECT_EQ(list.body, R"({"scenes":[{"clip_count":3,"id":")" + kScene1 + R"(","name":"Scene 1"},{"clip_count":1,"id":")" +
                           kIntro + R"(","name":"Intro"}]})");

  const std::string intro = R"({"clips":[)" + kClipB + R"(],"id":")" + kIntro + R"(","name":"Intro"})";
  // A scene is found by its name in any case or by its id, and the reply shows the stored name,
  // not the spelling in the request.
  for (auto t : {"/list/scene/intro", "/list/scene/INTRO", "/list/scene/Intro"}) EXPECT_EQ(a.get(t).body, intro) << t;
  EXPECT_EQ(a.get("/list/scene/" + kIntro).body, intro);
  // The clips follow the order of the scene's media ids, so A appears twice with B in between, and
  // the unknown id leaves no gap or null.
  EXPECT_EQ(a.get("/list/scene/Scene%201").body,
            R"({"clips":[)" + kClipA + "," + kClipB + "," + kClipA + R"(],"id":")" + kScene1 + R"(","name":"Scene 1"})");
  auto missing = a.get("/list/scene/nope");
  // A scene that isn't found is a normal 200 with "ok":false. Status 404 is kept for paths that no
  // route matches.
  EXPECT_EQ(missing.status, 200u);
  EXPECT_EQ(missing.body, R"({"error":"scene not found","ok":false})");
  EXPECT_EQ(missing.header("Content-Type"), "application/json");

  // A library without scenes gives an empty array and not null, so a client can loop over it
  // unchecked.
  Api empty{State{}};
  EXPECT_EQ(empty.get("/list/scene").body, R"({"scenes":[]})");
  EXPECT_EQ(empty.get("/scene/x").body, R"({"error":"scene not found","ok":false})");
}

TEST(SceneRoutes, LookupRulesForIdsNamesAndCase) {
  State st = fixture_library();
  st.scenes.push_back(scene("c0000000-0000-4000-8000-00000000000c", kIntro, {kA}));  // named like Intro's id
  st.scenes.push_back(scene("d0000000-0000-4000-8000-00000000000d", "\xC3\x89t\xC3\xA9", {}));  // "Été"
  st.scenes.push_back(scene("e0000000-0000-4000-8000-00000000000e", "Live", {}));
  st.scenes.push_back(scene("f0000000-0000-4000-8000-00000000000f", "live", {}));
  st.scenes.push_back(scene("a1000000-0000-4000-8000-0000000000a1", "a/b", {}));
  Api a(std::move(st));
  // An id match wins over a scene named like that id.
  EXPECT_NE(a.get("/list/scene/" + kIntro).body.find(R"("name":"Intro")"), std::string::npos);
  // Only A to Z fold.
  EXPECT_EQ(a.get("/list/scene/%C3%A9t%C3%A9").body, R"({"error":"scene not found","ok":false})");
  // %C3%89 is the stored capital letter byte for byte, and only the plain T had to fold. The
  // lookup before this failed because %C3%A9 is a different byte pair.
  EXPECT_NE(a.get("/list/scene/%C3%89T%C3%A9").body.find(R"("clips":[])"), std::string::npos);
  // The scene change takes names only; two names that fold alike: the first wins.
  EXPECT_EQ(a.get("/scene/" + kScene1).body, R"({"error":"scene not found","ok":false})");
  EXPECT_EQ(a.get("/scene/LIVE").body, R"({"ok":true})");
  EXPECT_EQ(a.library().active_scene_id, "e0000000-0000-4000-8000-00000000000e");
  // The path is split before its segments are decoded, so %2F becomes part of the name and doesn't
  // start a new segment.
  EXPECT_EQ(a.get("/scene/a%2Fb").body, R"({"ok":true})");
  EXPECT_EQ(a.library().active_scene_id, "a1000000-0000-4000-8000-0000000000a1");
}

TEST(SceneRoutes, SceneChangeSavesPublishesAndTellsTheConsole) {
  Api a;
  auto sub = a.api.events->subscribe();
  for (int round = 0; round < 2; ++round) {  // activating the active scene does it all again
    // The second round uses HEAD, which performs the change just as GET does. At this level the
    // response still carries its body.
    auto r = a.call(round ? "HEAD" : "GET", "/scene/intro");
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(a.library().active_scene_id, kIntro);
    // Nothing here waits: when the response is returned, the file is already written, the event is
    // queued and the shell has been told.
    auto saved = read_state(read_file(state_file_path()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->active_scene_id, kIntro);
    auto got = sub.try_recv();
    ASSERT_TRUE(got && std::holds_alternative<std::string>(*got));
    EXPECT_EQ(std::get<std::string>(*got), R"({"event":"scene","id":")" + kIntro + R"("})");
    EXPECT_EQ(a.updates().size(), static_cast<size_t>(round + 1));
    // The payload is JSON, so the bare id arrives as a quoted string.
    EXPECT_EQ(a.updates().back(), "\"" + kIntro + "\"");
  }
  // Quotes inside an id are escaped, so the text stays valid JSON whatever the id contains.
  EXPECT_EQ(scene_event_text("a\"b"), R"({"event":"scene","id":"a\"b"})");
}

TEST(SceneRoutes, AFailedSaveAnswersSaveFailedAndTellsNobody) {
  Api a;
  fs::create_directories(state_file_path());  // the state file's name taken by a folder
  auto sub = a.api.events->subscribe();
  EXPECT_EQ(a.get("/scene/Intro").body, R"({"error":"save failed","ok":false})");
  // The order is set in memory, save, then publish and tell the shell. A failed save stops the
  // chain after the first step, so memory is ahead of the disk and no listener hears of it.
  EXPECT_EQ(a.library().active_scene_id, kIntro);  // stays set in memory
  EXPECT_FALSE(sub.try_recv());
  EXPECT_TRUE(a.updates().empty());
  // This request would hang if the failed one had left the library locked.
  EXPECT_EQ(a.get("/list/scene").status, 200u);
  // The lookup comes before the save, so an unknown name gets its own error even while saving is
  // impossible.
  EXPECT_EQ(a.get("/scene/nope").body, R"({"error":"scene not found","ok":false})");
}
