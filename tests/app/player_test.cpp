// The local player: creation and configuration against a scripted libmpv (every refusal it
// can make) and against the real one, the absolute seek and the operations' error texts.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "player/player.h"
#include "support/testhost.h"

namespace {

using vorn::MpvApi;
using vorn::MpvError;

// A libmpv that follows a script and records every call in order.
struct Script {
  // The macro packs major and minor into one number. 2.0 is also the version that the mismatch
  // texts name as built.
  unsigned long version = MPV_MAKE_VERSION(2, 0);
  bool create_null = false;
  int init_rc = 0;
  std::map<std::string, int> refuse;  // property -> error code
  int command_rc = 0;
  int get_rc = 0;
  double time_pos = 0;
  std::vector<std::string> calls;
  std::vector<std::vector<std::string>> commands;
};
// The functions in kScripted are lambdas without captures, turned into plain function pointers, so
// they can reach the test's state only through this global. The fixture sets it; calling the table
// outside a Scripted test would dereference null.
Script* script = nullptr;
// Only the address of this byte is used, as a recognizable non-null handle. It must never reach
// the real libmpv.
char handle_token;
mpv_handle* fake_handle() { return reinterpret_cast<mpv_handle*>(&handle_token); }

// The entries are matched to the members of MpvApi by position. terminate_destroy and destroy have
// the same signature, so swapping them would compile and only the recorded names would show it.
// The version query is not recorded, which is why a version mismatch leaves calls empty.
const MpvApi kScripted{
    [] { return script->version; },
    []() -> mpv_handle* {
      script->calls.push_back("create");
      return script->create_null ? nullptr : fake_handle();
    },
    [](mpv_handle*) {
      script->calls.push_back("initialize");
      return script->init_rc;
    },
    [](mpv_handle*) { script->calls.push_back("terminate_destroy"); },
    [](mpv_handle*) { script->calls.push_back("destroy"); },
    [](mpv_handle*, const char* name, mpv_format fmt, void* data) {
      std::string value;
      // data points to a different type for each format: int for a flag, int64_t for an integer,
      // char* for a string. Writing the format into the record shows a property set with the wrong
      // one: osc must appear as "flag:0", not "int:0".
      if (fmt == MPV_FORMAT_FLAG) value = "flag:" + std::to_string(*static_cast<int*>(data));
      if (fmt == MPV_FORMAT_INT64) value = "int:" + std::to_string(*static_cast<int64_t*>(data));
      if (fmt == MPV_FORMAT_STRING) value = std::string("text:") + *static_cast<char**>(data);
      // Recorded before the refusal is looked up, so a refused property is still the last "set" in
      // the list.
      script->calls.push_back(std::string("set ") + name + " " + value);
      auto it = script->refuse.find(name);
      return it == script->refuse.end() ? 0 : it->second;
    },
    [](mpv_handle*, const char** args) {
      std::vector<std::string> words;
      // The argument array has no length; a null pointer ends it.
      for (; *args; ++args) words.emplace_back(*args);
      script->commands.push_back(words);
      return script->command_rc;
    },
    [](mpv_handle*, void (*cb)(void*), void*) { script->calls.push_back(cb ? "wakeup set" : "wakeup cleared"); },
    [](mpv_handle*, const char* name, mpv_format fmt, void* data) {
      script->calls.push_back(std::string("get ") + name);
      if (script->get_rc != 0) return script->get_rc;
      if (fmt == MPV_FORMAT_DOUBLE) *static_cast<double*>(data) = script->time_pos;
      return 0;
    },
};

// GoogleTest builds a new fixture for each test, so every test starts with a default script.
struct Scripted : ::testing::Test {
  Script s;
  void SetUp() override { script = &s; }
  void TearDown() override { script = nullptr; }
};

// The complete set-up sequence, shared by several tests.
// RefusedPropertyDestroysTheHandleBeforeTheErrorReturns cuts it by position, so adding or moving
// an entry means adjusting the counts there.
const std::vector<std::string> kConfigured = {
    "create",       "initialize", "set osc flag:0", "set osd-level int:0", "set keepaspect flag:1",
    "set hwdec text:auto-safe", "set vo text:gpu,x11,null", "set gpu-api text:opengl",
};

// The inner scope ends the handle's life while the script can still be examined. The release is a
// plain "destroy"; "terminate_destroy" belongs to a failed initialization.
TEST_F(Scripted, CreatesAndConfiguresInOrderThenReleasesOnDrop) {
  {
    auto h = vorn::create_local_player(kScripted);
    ASSERT_TRUE(h.ok()) << h.error().plain();
    EXPECT_EQ(h->raw(), fake_handle());
    EXPECT_EQ(s.calls, kConfigured);
  }
  EXPECT_EQ(s.calls.back(), "destroy");
}

// osc is the one property whose refusal is tolerated: the remaining ones are still set and the
// player is returned.
TEST_F(Scripted, OscRefusalIsIgnored) {
  s.refuse["osc"] = MPV_ERROR_PROPERTY_NOT_FOUND;
  auto h = vorn::create_local_player(kScripted);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(s.calls, kConfigured);
}

// How much is cleaned up depends on how far creation got. A wrong major version is found before
// any handle exists, a null handle leaves nothing to free, and a failed initialize ends with
// terminate_destroy. A newer minor such as 2.5 passes the version check.
TEST_F(Scripted, InitFailuresCarryThePrefixAndFreeWhatWasMade) {
  struct Case {
    const char* what;
    unsigned long version;
    bool create_null;
    int init_rc;
    std::string error;
    std::vector<std::string> calls;
  } cases[] = {
      {"major 1", MPV_MAKE_VERSION(1, 109), false, 0, "libmpv init: VersionMismatch { built: 2.0, loaded: 1.109 }", {}},
      {"major 3", MPV_MAKE_VERSION(3, 0), false, 0, "libmpv init: VersionMismatch { built: 2.0, loaded: 3.0 }", {}},
      {"no handle", MPV_MAKE_VERSION(2, 5), true, 0, "libmpv init: Null", {"create"}},
      {"init refused", MPV_MAKE_VERSION(2, 0), false, MPV_ERROR_INVALID_PARAMETER, "libmpv init: Raw(-4)",
       {"create", "initialize", "terminate_destroy"}},
  };
  for (const auto& c : cases) {
    // Assigning in place resets the script while the global pointer stays valid.
    s = Script{};
    s.version = c.version;
    s.create_null = c.create_null;
    s.init_rc = c.init_rc;
    auto h = vorn::create_local_player(kScripted);
    ASSERT_FALSE(h.ok()) << c.what;
    EXPECT_EQ(h.error().plain(), c.error) << c.what;
    EXPECT_EQ(h.error().alternate(), c.error) << c.what;
    EXPECT_EQ(s.calls, c.calls) << c.what;
  }
}

TEST_F(Scripted, RefusedPropertyDestroysTheHandleBeforeTheErrorReturns) {
  struct Case {
    const char* property;
    std::string error;
    size_t calls_before;  // configuration calls made up to and including the refused one
  } cases[] = {
      {"osd-level", "mpv osd-level: Raw(-9)", 4},
      {"keepaspect", "mpv keepaspect: Raw(-9)", 5},
      {"hwdec", "mpv hwdec: Raw(-9)", 6},
      {"vo", "mpv vo: Raw(-9)", 7},
      {"gpu-api", "mpv gpu-api: Raw(-9)", 8},
  };
  for (const auto& c : cases) {
    s = Script{};
    s.refuse[c.property] = MPV_ERROR_PROPERTY_FORMAT;
    auto h = vorn::create_local_player(kScripted);
    ASSERT_FALSE(h.ok()) << c.property;
    EXPECT_EQ(h.error().plain(), c.error);
    // For osd-level the count is 4: create, initialize, set osc and the refused set osd-level.
    // After that only "destroy" may follow, so no later property is tried.
    std::vector<std::string> want(kConfigured.begin(), kConfigured.begin() + c.calls_before);
    want.push_back("destroy");
    EXPECT_EQ(s.calls, want) << c.property;
  }
}

TEST_F(Scripted, ReleaseClearsTheCallbackFirstAndHappensOnce) {
  auto h = vorn::create_local_player(kScripted);
  ASSERT_TRUE(h.ok());
  vorn::MpvHandle owned = std::move(*h);
  owned.set_wakeup_callback([](void*) {}, nullptr);
  // The callback is set on one object and released through another, so the knowledge that one is
  // set must travel with the move.
  vorn::MpvHandle moved = std::move(owned);
  s.calls.clear();
  vorn::mpv_release(moved);
  // The second release must do nothing, since destroying the same handle twice would be undefined
  // behaviour in libmpv.
  vorn::mpv_release(moved);
  // The order matters: with the callback cleared first, libmpv cannot call into the owner while
  // the handle is being destroyed.
  EXPECT_EQ(s.calls, (std::vector<std::string>{"wakeup cleared", "destroy"}));
  EXPECT_FALSE(moved);
}

TEST_F(Scripted, SeekSendsThreeWordsAndWrapsFailures) {
  auto h = vorn::create_local_player(kScripted);
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(vorn::mpv_seek_absolute(*h, 90.0).ok());
  ASSERT_TRUE(vorn::mpv_seek_absolute(*h, 1.25).ok());
  using W = std::vector<std::string>;
  // The position is sent as text in its shortest form, so 90.0 becomes "90" and not "90.0".
  EXPECT_EQ(s.commands, (std::vector<W>{{"seek", "90", "absolute"}, {"seek", "1.25", "absolute"}}));

  s.command_rc = MPV_ERROR_COMMAND;
  auto st = vorn::mpv_seek_absolute(*h, 3.0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().plain(), "mpv seek: Raw(-12)");

  // A word holding NUL never reaches libmpv.
  s.commands.clear();
  // The explicit length 3 keeps the NUL and the b; built from the literal alone, the string would
  // end after "a". libmpv takes C strings and would likewise see only "a", so the command is
  // refused before the call.
  const std::string words[] = {"loadfile", std::string("a\0b", 3)};
  auto e = h->command(words);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->describe(), "Null");
  EXPECT_EQ(vorn::mpv_loadfile_error(*e).plain(), "mpv loadfile: Null");
  EXPECT_TRUE(s.commands.empty());
}

// Very small and very large values are where an exponent would normally appear: 1e-7 must come out
// as 0.0000001 and 1e21 with all its zeros.
TEST(MpvSeconds, ShortestRoundTripWithoutExponent) {
  struct Case {
    double secs;
    const char* text;
  } cases[] = {
      {90.0, "90"},        {1.25, "1.25"},           {12.0, "12"},          {12.5, "12.5"},
      {0.0, "0"},          {1e-7, "0.0000001"},      {0.1, "0.1"},          {1.0 / 3, "0.3333333333333333"},
      {-2.5, "-2.5"},      {1e21, "1000000000000000000000"}, {3600.04, "3600.04"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn::mpv_seconds_text(c.secs), c.text);
    // The text must read back as exactly the same double, so shortening it may not lose precision.
    EXPECT_EQ(std::strtod(vorn::mpv_seconds_text(c.secs).c_str(), nullptr), c.secs);
  }
}

TEST(MpvErrors, EveryOperationHasItsPrefix) {
  const MpvError code = MpvError::raw(-13);
  struct Case {
    vorn::Error (*wrap)(const MpvError&);
    const char* text;
  } cases[] = {
      {vorn::mpv_init_error, "libmpv init: Raw(-13)"},     {vorn::mpv_osd_level_error, "mpv osd-level: Raw(-13)"},
      {vorn::mpv_keepaspect_error, "mpv keepaspect: Raw(-13)"}, {vorn::mpv_hwdec_error, "mpv hwdec: Raw(-13)"},
      {vorn::mpv_wid_error, "mpv wid: Raw(-13)"},          {vorn::mpv_loadfile_error, "mpv loadfile: Raw(-13)"},
      {vorn::mpv_pause_error, "mpv pause: Raw(-13)"},      {vorn::mpv_resume_error, "mpv resume: Raw(-13)"},
      {vorn::mpv_seek_error, "mpv seek: Raw(-13)"},        {vorn::mpv_stop_error, "mpv stop: Raw(-13)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.wrap(code).plain(), c.text);
  // A load failure may come wrapped in its own kind, and the inner code then stays visible inside
  // the braces.
  EXPECT_EQ(vorn::mpv_loadfile_error(MpvError::loadfile(code)).plain(), "mpv loadfile: Loadfile { error: Raw(-13) }");

  EXPECT_EQ(vorn::playback_state_text(vorn::PlaybackState::stopped), "stopped");
  EXPECT_EQ(vorn::playback_state_text(vorn::PlaybackState::playing), "playing");
  EXPECT_EQ(vorn::playback_state_text(vorn::PlaybackState::paused), "paused");
  // A player can be built around an empty handle; its defaults are stopped, no file and position
  // 0.
  vorn::LocalPlayer p{vorn::MpvHandle{}};
  EXPECT_EQ(p.state, vorn::PlaybackState::stopped);
  EXPECT_FALSE(p.current_file.has_value());
  EXPECT_EQ(p.start_position, 0.0);
}

// ---- the real libmpv, headless ----

std::string get_text(mpv_handle* h, const char* name) {
  // The string belongs to libmpv's allocator, so it is copied and then given back with mpv_free,
  // which accepts the null of a failed query.
  char* v = mpv_get_property_string(h, name);
  std::string out = v ? v : "(none)";
  mpv_free(v);
  return out;
}

bool wait_for_event(mpv_handle* h, mpv_event_id id) {
  // At most 200 waits of 0.05 seconds, so about ten seconds. Other events use up a round as well,
  // and the end of the file gives up early, since playback will not restart after that.
  for (int i = 0; i < 200; ++i) {
    mpv_event* ev = mpv_wait_event(h, 0.05);
    if (ev->event_id == id) return true;
    if (ev->event_id == MPV_EVENT_END_FILE) return false;
  }
  return false;
}

TEST(RealMpv, CreatesConfiguredAndSeeksAbsolute) {
  // libmpv refuses to create a handle when LC_NUMERIC is not "C", because it parses and prints
  // numbers with the C library.
  std::setlocale(LC_NUMERIC, "C");
  auto h = vorn::create_local_player();
  ASSERT_TRUE(h.ok()) << h.error().plain();
  mpv_handle* raw = h->raw();
  EXPECT_EQ(get_text(raw, "osc"), "no");
  EXPECT_EQ(get_text(raw, "osd-level"), "0");
  EXPECT_EQ(get_text(raw, "keepaspect"), "yes");
  EXPECT_EQ(get_text(raw, "hwdec"), "auto-safe");

  // Nothing loaded: libmpv refuses the seek with its own code.
  auto idle = vorn::mpv_seek_absolute(*h, 1.0);
  ASSERT_FALSE(idle.ok());
  // Only the start of the text is compared, so the test does not depend on which code libmpv
  // picks.
  EXPECT_TRUE(idle.error().plain().starts_with("mpv seek: Raw(-")) << idle.error().plain();

  vorn::testing::TempDir dir;
  const auto clip = (dir / "clip.mkv").string();
  // Three seconds at 25 frames per second, made on the spot so that no media file has to be kept.
  // Standard input comes from /dev/null because ffmpeg otherwise reads it for key commands.
  const std::string make = "ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=d=3:s=64x36:r=25 -c:v ffv1 '" +
                           clip + "' </dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // Replaces the configured video outputs so that no display is needed. The setters return an
  // error if there is one, so an empty result means success.
  ASSERT_FALSE(h->set_text("vo", "null").has_value());
  ASSERT_FALSE(h->set_text("ao", "null").has_value());
  // Paused, the position stays where the seek leaves it; otherwise playback would move on before
  // time-pos is read.
  ASSERT_FALSE(h->set_flag("pause", true).has_value());
  const std::string load[] = {"loadfile", clip};
  ASSERT_FALSE(h->command(load).has_value());
  // Loading ends with a restart event too. It has to be consumed here, or the wait after the seek
  // would take it for the seek's own.
  ASSERT_TRUE(wait_for_event(raw, MPV_EVENT_PLAYBACK_RESTART));

  ASSERT_TRUE(vorn::mpv_seek_absolute(*h, 1.25).ok());
  ASSERT_TRUE(wait_for_event(raw, MPV_EVENT_PLAYBACK_RESTART));
  double pos = -1;
  ASSERT_EQ(mpv_get_property(raw, "time-pos", MPV_FORMAT_DOUBLE, &pos), 0);
  // Frames are 0.04 seconds apart, so 1.25 falls between those at 1.24 and 1.28. The tolerance of
  // 0.05 admits either.
  EXPECT_NEAR(pos, 1.25, 0.05);
}

}  // namespace
