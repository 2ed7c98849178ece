/*
 * Builds a complete ApiState in memory and hands requests straight to dispatch, with the peer
 * address passed as an argument, so route tests need no socket. The Api constructor sets HOME,
 * fills the state and then subscribes to the shell. After that call() runs one dispatch task to
 * its end and returns the response. library() and updates() return copies taken under their locks,
 * so a test compares snapshots that later requests can't change.
 */
#pragma once
// An ApiState over a small library (two items, two scenes, dangling entries), a headless
// shell that records "media-updated", an event channel and an access list under a fresh
// HOME.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "remote/routes.h"
#include "shell/headless.h"
#include "model/state_file.h"
#include "support/media_item.h"
#include "support/run_task.h"
#include "support/testhost.h"

namespace vorn::remote::test {

using vorn::testing::TempDir;

inline const std::string kA = "a0000000-0000-4000-8000-000000000001";
inline const std::string kB = "b0000000-0000-4000-8000-000000000002";
inline const std::string kScene1 = "51000000-0000-4000-8000-000000000001";
inline const std::string kIntro = "12000000-0000-4000-8000-000000000002";

inline MediaItem item(std::string id, std::string name, MediaKind kind) {
  return vorn::testing::media_item(std::move(id)).name(std::move(name)).kind(kind);
}

inline Scene scene(std::string id, std::string name, std::vector<std::string> media) {
  Scene s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.media_ids = std::move(media);
  return s;
}

inline State fixture_library() {
  State st;
  MediaItem a = item(kA, "Alpha \"cut\"", MediaKind::local_video);
  a.duration_secs = 12.5;
  a.in_marker_secs = 1.0;
  a.out_marker_secs = 10.0;
  a.available = true;
  st.media.push_back(a);
  st.media.push_back(item(kB, "Bare", MediaKind::local_audio));
  // Four ids give a clip_count of 3: the id without an item is dropped, while the repeated kA
  // counts twice. Intro keeps one of its two ids by the same rule.
  st.scenes.push_back(scene(kScene1, "Scene 1", {kA, "no-such-item", kB, kA}));
  st.scenes.push_back(scene(kIntro, "Intro", {kB, "gone"}));
  st.active_scene_id = kScene1;
  return st;
}

// Expected bytes, not just equivalent JSON: keys are in alphabetical order and an unset number is
// null instead of being left out.
inline const std::string kClipA = R"({"available":true,"duration_secs":12.5,"id":")" + kA +
                                  R"(","in_marker_secs":1.0,"kind":"local_video","name":"Alpha \"cut\"","out_marker_secs":10.0})";
inline const std::string kClipB = R"({"available":false,"duration_secs":null,"id":")" + kB +
                                  R"(","in_marker_secs":null,"kind":"local_audio","name":"Bare","out_marker_secs":null})";

struct Api {
  TempDir home;
  shell::HeadlessShell shell;
  ApiState api;
  std::mutex mu;
  std::vector<std::string> media_updated;

  // The environment belongs to the whole process, so a second Api in the same test moves HOME for
  // the first one too.
  explicit Api(State lib = fixture_library()) {
    ::setenv("HOME", home.path().c_str(), 1);
    api.app_shell = &shell;
    api.library = std::make_shared<AsyncLocked<State>>(std::move(lib));
    api.events = EventSender::create();
    api.access = std::make_shared<SharedAccessList>(std::in_place, load_access_list((home / "acl.json").string()));
    // The callback holds this, so an Api has to stay where it was built. The mutex member enforces
    // that, as it makes the struct neither copyable nor movable.
    shell.listen("media-updated", [this](const std::string& payload) {
      std::lock_guard lock(mu);
      media_updated.push_back(payload);
    });
  }

  http::Response call(const std::string& method, const std::string& target, const std::string& peer = "127.0.0.1",
                      std::vector<http::Header> headers = {{"Host", "127.0.0.1:7878"}}) {
    http::Request req{method, target, std::move(headers)};
    auto addr = parse_ip(peer);
    // A peer that doesn't parse fails the test but doesn't end it; the request then goes on with a
    // default IpAddr.
    EXPECT_TRUE(addr) << peer;
    return test_support::run_task(dispatch(req, addr.value_or(IpAddr{}), api)).response;
  }
  http::Response get(const std::string& target) { return call("GET", target); }
  State library() { return *api.library->blocking_lock(); }
  std::vector<std::string> updates() {
    std::lock_guard lock(mu);
    return media_updated;
  }
};

inline std::string host_name() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

}  // namespace vorn::remote::test
