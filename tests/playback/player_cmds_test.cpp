// The local player's commands against a scripted libmpv (every call recorded, any one
// refused on request) with real output queues, and once against the real libmpv.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "outputs/handles.h"
#include "playback/player_cmds.h"
#include "player/player.h"
#include "support/media_item.h"
#include "support/run_task.h"
#include "support/testhost.h"
#include "support/xvfb.h"

using namespace std::chrono_literals;
using vorn::MediaItem;
using vorn::MediaKind;
using vorn::PlaybackState;
using vorn::outputs::KvqCommand;
using vorn::outputs::NdiCommand;
using vorn::outputs::PlayRequest;
using Json = nlohmann::json;
namespace playback = vorn::playback;

namespace {

// A libmpv that records each call as ["set",name,value], [command words...] or
// ["get",name], and refuses the call named in `refuse` (property or first word).
struct FakeMpv {
  // Filled in call order, refused calls included. Creating, starting and freeing the handle leave
  // no entry, so a test can compare the whole list.
  std::vector<Json> calls;
  // Maps a property name or a command's first word to the code the call returns. A missing name
  // and a code of 0 both mean the call is accepted.
  std::map<std::string, int> refuse;
  // Handed out for any property read that is not refused; the name asked for is recorded but does
  // not change the value.
  double time_pos = 0;
};
// The table's lambdas capture nothing, so they find the running test's recorder through this
// pointer. Scripted sets it when it makes the handle and clears it on the way out.
FakeMpv* fake = nullptr;
// Only its address is used, as a handle that is not null; the fake never reads through it.
char fake_token;

int refused(const std::string& name) {
  auto it = fake->refuse.find(name);
  return it == fake->refuse.end() ? 0 : it->second;
}

// The entries are matched by position, so their order has to follow the members of MpvApi. No
// window check is given here; the test that needs one adds it to a copy.
const vorn::MpvApi kFakeApi{
    [] { return static_cast<unsigned long>(MPV_MAKE_VERSION(2, 0)); },
    []() -> mpv_handle* { return reinterpret_cast<mpv_handle*>(&fake_token); },
    [](mpv_handle*) { return 0; },
    [](mpv_handle*) {},
    [](mpv_handle*) {},
    [](mpv_handle*, const char* name, mpv_format fmt, void* data) {
      // Stays null for a format not listed below, so such a call is still recorded, with null as
      // its value.
      Json value;
      // libmpv passes a flag as an int, so pausing shows up in the record as 1 and resuming as 0,
      // not as true and false.
      if (fmt == MPV_FORMAT_FLAG) value = *static_cast<int*>(data);
      else if (fmt == MPV_FORMAT_INT64) value = *static_cast<std::int64_t*>(data);
      else if (fmt == MPV_FORMAT_STRING) value = *static_cast<char**>(data);
      // Recorded before the refusal is looked up: a test can see that a call went out even though
      // it failed.
      fake->calls.push_back({"set", name, value});
      return refused(name);
    },
    [](mpv_handle*, const char** args) {
      Json words = Json::array();
      // The word list ends at a null pointer, as libmpv's own does. The first word is the key for
      // `refuse`, so a command needs at least one.
      for (; *args; ++args) words.push_back(*args);
      fake->calls.push_back(words);
      return refused(words[0].get<std::string>());
    },
    [](mpv_handle*, void (*)(void*), void*) {},
    [](mpv_handle*, const char* name, mpv_format, void* data) {
      fake->calls.push_back({"get", name});
      // On a refusal the caller's double is left unwritten, so a caller that ignored the code
      // would read whatever it held before.
      if (int rc = refused(name)) return rc;
      *static_cast<double*>(data) = fake->time_pos;
      return 0;
    },
};

// Fills `slot` with the sending side and returns the receiving side, so the commands under test
// write to a real queue that the test drains itself.
vorn::Receiver<KvqCommand> make_kvq(std::shared_ptr<vorn::outputs::KvqOutputHandle>& slot, const char* which) {
  // The process id in the name keeps test processes running at the same time from meeting on one
  // output; `which` separates the two outputs within a process.
  auto sender = vorn::kvq::KvqSender::create(vorn::kvq::KvqSenderConfig{
      .name = std::string("player-test-") + which + "-" + std::to_string(::getpid()),
      .width = 96, .height = 90, .codec = 0, .fec_n = 1});
  // An EXPECT, because the ASSERT macros can only be used in functions that return void.
  EXPECT_TRUE(sender.ok());
  auto [h, rx] = vorn::outputs::new_kvq_handle(sender.value());
  h->sender->get().stop_control();
  slot = h;
  // The move is needed: a structured binding is not moved from implicitly on return.
  return std::move(rx);
}

// What reached one output queue, by message kind.
template <class Cmd>
std::vector<std::string> kinds(vorn::Receiver<Cmd>& rx, std::vector<PlayRequest>* plays = nullptr) {
  std::vector<std::string> out;
  // Takes what is queued now and does not wait, so the command must have finished before this is
  // called. It also empties the queue: tests call it and drop the result to discard earlier
  // messages.
  while (auto c = rx.try_recv()) {
    if (auto* p = c->template get_if<typename Cmd::Play>()) {
      out.push_back("Play");
      if (plays) plays->push_back(p->request);
    } else if (c->template get_if<typename Cmd::Stop>()) {
      out.push_back("Stop");
    } else {
      // Keeps an unexpected message visible: it makes a comparison with a list of Play and Stop
      // fail instead of passing unnoticed.
      out.push_back("other");
    }
  }
  return out;
}

// An application state whose player and output queues the test reads.
struct PlayerBase : ::testing::Test {
  vorn::testing::TempDir tmp;
  // Must stay declared before the three receivers. Members are initialised in declaration order,
  // and the receivers' initialisers store their output handles in this state.
  vorn::AppState st;
  vorn::Receiver<NdiCommand> ndi_rx;
  vorn::Receiver<KvqCommand> video_rx;
  vorn::Receiver<KvqCommand> audio_rx;

  explicit PlayerBase(vorn::MpvHandle handle)
      : ndi_rx(make_ndi()), video_rx(make_kvq(st.kvq_video, "v")), audio_rx(make_kvq(st.kvq_audio, "a")) {
    st.library = std::make_shared<vorn::AsyncLocked<vorn::State>>();
    vorn::Settings settings;
    settings.announce_name = "Studio A";
    st.settings = std::make_shared<vorn::AsyncLocked<vorn::Settings>>(settings);
    st.clip_volumes = std::make_shared<vorn::ClipVolumes>();
    st.titler_url = std::make_shared<vorn::Locked<std::optional<std::string>>>();
    st.titler_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    st.titler_clip = std::make_shared<vorn::Locked<std::optional<std::string>>>();
    st.player = std::make_shared<vorn::AsyncLocked<vorn::LocalPlayer>>(std::move(handle));
  }

  // Runs from the constructor's initialiser list, where it stores the handle in `st` and hands
  // back the receiver.
  vorn::Receiver<NdiCommand> make_ndi() {
    auto [h, rx] = vorn::outputs::new_ndi_handle();
    st.ndi = h;
    return std::move(rx);
  }

  // The reference points into the library's vector, so it holds only until the next add, which may
  // move the items. Tests use it to set further fields before they run a command. The file named
  // by the local path is not created.
  MediaItem& add(const std::string& id, MediaKind kind, std::optional<double> duration) {
    MediaItem m = vorn::testing::media_item(id)
                      .name("Clip " + id)
                      .kind(kind)
                      .duration_secs(duration)
                      .local_path((tmp / (id + ".mp4")).string());
    auto lib = st.library->blocking_lock();
    lib->media.push_back(m);
    return lib->media.back();
  }

  using Body = vorn::rt::Task<vorn::Reply> (*)(vorn::AppState&, vorn::Args);
  // The answer's JSON text, or the error text.
  std::string run(Body body, Json args = Json::object()) {
    // Runs the command to its end before returning, so its effects can be checked straight away.
    // "cmd" is the command name that then appears in argument errors.
    auto r = test_support::run_task(body(st, vorn::Args("cmd", std::move(args))));
    return r.ok() ? *r : "error: " + r.error().plain();
  }
  // For arguments a command rejects by throwing ArgError, as opposed to the errors it returns,
  // which run() turns into text.
  std::string arg_error(Body body, Json args) {
    try {
      (void)test_support::run_task(body(st, vorn::Args("cmd", std::move(args))));
    } catch (const vorn::ArgError& e) {
      return e.text;
    }
    // Nothing was thrown. Callers test that the expected text is found at position 0, which an
    // empty string cannot satisfy.
    return "";
  }
  // A snapshot of the two plain fields, taken under the lock and given an empty handle, so the
  // real handle stays with the player and the lock is free again on return.
  vorn::LocalPlayer player() {
    auto p = st.player->blocking_lock();
    vorn::LocalPlayer copy{vorn::MpvHandle{}};
    copy.state = p->state;
    copy.start_position = p->start_position;
    return copy;
  }
};

struct Scripted : PlayerBase {
  FakeMpv mpv;
  Scripted() : PlayerBase(make_handle()) {}
  vorn::MpvHandle make_handle() {
    fake = &mpv;
    return vorn::MpvHandle(kFakeApi.create(), kFakeApi);
  }
  // Runs before the base class lets go of the player, so the fake's functions that take only a
  // handle must not use `fake`; as written they do not.
  ~Scripted() override { fake = nullptr; }
  // Changes only the stored state, with no call to libmpv, so a test can begin from any state with
  // an empty record.
  void set_state(PlaybackState s) { st.player->blocking_lock()->state = s; }
};

// One item with every optional field set is followed through the whole command: the calls to
// libmpv, the request each output receives, the live volume and the player's state.
TEST_F(Scripted, PlaySetsTheWindowLoadsThePlayablePathAndStartsBothOutputs) {
  auto& m = add("v", MediaKind::local_video, 10.0);
  m.proxy_path = (tmp / "v-proxy.mp4").string();
  // The proxy has to exist on disk to be chosen; further down it is removed and the same item
  // plays from its local path.
  std::ofstream(*m.proxy_path) << "x";
  // Both markers lie past the 10 s duration on purpose of the check: the in marker must arrive as
  // 12.0, not cut to the duration, and the out marker must not turn into an end time.
  m.in_marker_secs = 12.0;
  m.out_marker_secs = 20.0;
  m.fps_num = 30000;
  m.fps_den = 1001;
  m.volume_scale = 0.5;
  m.loop_mode = true;
  st.window_xid = 4242;

  EXPECT_EQ(run(playback::play_media, {{"id", "v"}}), "null");
  // The order counts: the window goes to libmpv before the file is loaded.
  EXPECT_EQ(mpv.calls, (std::vector<Json>{{"set", "wid", 4242}, {"loadfile", *m.proxy_path, "replace"}}));
  const PlayRequest want{.end_secs = std::nullopt, .path = *m.proxy_path, .id = "v", .start_secs = 0.0,
                         .in_secs = 12.0, .frame_rate = vorn::engine::FrameRate{30000, 1001}, .audio_only = false,
                         .loop_enabled = true};
  std::vector<PlayRequest> ndi, video;
  EXPECT_EQ(kinds(ndi_rx, &ndi), std::vector<std::string>{"Play"});
  EXPECT_EQ(kinds(video_rx, &video), std::vector<std::string>{"Play"});
  EXPECT_EQ(ndi, std::vector{want});
  EXPECT_EQ(video, std::vector{want});
  EXPECT_TRUE(kinds(audio_rx).empty());
  EXPECT_EQ(st.clip_volumes->get().at("v"), 0.5);
  EXPECT_EQ(player().state, PlaybackState::playing);
  // The in marker becomes the player's start position, which is where a later rewind seeks to.
  EXPECT_EQ(player().start_position, 12.0);
  EXPECT_EQ(run(playback::get_playback_state), "\"playing\"");

  // Without a window no wid goes out; with one it is set again on every play. A proxy that
  // is gone falls back to the local file.
  std::filesystem::remove(*m.proxy_path);
  mpv.calls.clear();
  // Zero stands for having no window.
  st.window_xid = 0;
  EXPECT_EQ(run(playback::play_media, {{"id", "v"}}), "null");
  EXPECT_EQ(mpv.calls, (std::vector<Json>{{"loadfile", *m.local_path, "replace"}}));
  st.window_xid = 7;
  EXPECT_EQ(run(playback::play_media, {{"id", "v"}}), "null");
  // Index 1, because the record was not cleared after the play without a window: entry 0 is that
  // play's loadfile, and this play's wid comes next.
  EXPECT_EQ(mpv.calls.at(1), (Json{"set", "wid", 7}));
}

TEST_F(Scripted, AWindowTheXServerDoesNotKnowIsRefusedBeforeLibmpvSeesIt) {
  // A copy, so the window check added below exists for this test's handle alone and the shared
  // table stays without one.
  static vorn::MpvApi api = kFakeApi;
  api.window_known = [](std::int64_t xid) { return xid == 7; };
  st.player->blocking_lock()->handle = vorn::MpvHandle(api.create(), api);
  add("v", MediaKind::local_video, 10.0);
  st.window_xid = 4242;
  EXPECT_EQ(run(playback::play_media, {{"id", "v"}}), "error: mpv wid: Raw(-4)");
  // The fake was told to refuse nothing and recorded nothing, so the error comes from the window
  // check and not from a libmpv call.
  EXPECT_TRUE(mpv.calls.empty());
  EXPECT_TRUE(kinds(ndi_rx).empty());
  EXPECT_EQ(player().state, PlaybackState::stopped);
  st.window_xid = 7;
  EXPECT_EQ(run(playback::play_media, {{"id", "v"}}), "null");
  EXPECT_EQ(mpv.calls.at(0), (Json{"set", "wid", 7}));
}

TEST_F(Scripted, AnAudioItemIsPlayedNotMixedOnTheAudioOutput) {
  add("a", MediaKind::local_audio, 12.0).fps_num = 25;  // no denominator: no frame rate
  EXPECT_EQ(run(playback::play_media, {{"id", "a"}}), "null");
  std::vector<PlayRequest> ndi, audio;
  EXPECT_EQ(kinds(ndi_rx, &ndi), std::vector<std::string>{"Play"});
  EXPECT_EQ(kinds(audio_rx, &audio), std::vector<std::string>{"Play"});
  EXPECT_TRUE(kinds(video_rx).empty());
  // Stops the test here if the queue was empty, since the lines below index into the list.
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_TRUE(audio[0].audio_only);
  EXPECT_TRUE(ndi[0].audio_only);
  EXPECT_EQ(audio[0].frame_rate, std::nullopt);
}

TEST_F(Scripted, OnlyClipsOver30sStartTheTitlerAndTheTitlerClipStaysAsItWas) {
  st.titler_url->set("http://127.0.0.1:9/metadata");  // nothing listens: the post only fails in the log
  st.titler_clip->set("fired-earlier");
  add("long", MediaKind::local_video, 60.0);
  add("edge", MediaKind::local_video, 30.0);
  add("none", MediaKind::local_video, std::nullopt);
  add("just", MediaKind::local_video, 30.5);
  // The expected generation is a running total, so the order matters: exactly 30.0 s and no
  // duration leave it at 0, 60 s raises it to 1, and 30.5 s to 2.
  const std::pair<const char*, std::uint64_t> cases[] = {{"edge", 0}, {"none", 0}, {"long", 1}, {"just", 2}};
  for (const auto& [id, generation] : cases) {
    EXPECT_EQ(run(playback::play_media, {{"id", id}}), "null");
    EXPECT_EQ(st.titler_generation->load(), generation) << id;
  }
  EXPECT_EQ(st.titler_clip->get(), std::optional<std::string>("fired-earlier"));
}

// Each case fails at a later point than the one before: looking up the item, finding its file,
// setting the window, loading. Whichever it is, nothing may have changed.
TEST_F(Scripted, RefusalsLeaveThePlayerTheTitlerTheVolumesAndTheOutputsAlone) {
  st.titler_url->set("http://127.0.0.1:9/metadata");
  // The marker makes a leak visible: a refused play that still stored its start position would
  // leave 5.0 where the loop expects 0.0. At 60 s the clip would also have started the titler.
  add("long", MediaKind::local_video, 60.0).in_marker_secs = 5.0;
  add("dl", MediaKind::you_tube, 60.0).local_path.reset();
  // The explicit length keeps the null byte inside the string; built from the literal alone it
  // would end after "a". A path like this is answered as if there were no file.
  add("nul", MediaKind::local_video, 60.0).local_path = std::string("a\0b", 3);
  st.window_xid = 4242;
  struct Case {
    const char* id;
    std::map<std::string, int> refuse;
    std::string answer;
    std::vector<Json> calls;
  } cases[] = {
      {"nope", {}, "error: media not found", {}},
      {"dl", {}, "error: no local file for this media item", {}},
      {"nul", {}, "error: no local file for this media item", {}},
      {"long", {{"wid", -5}}, "error: mpv wid: Raw(-5)", {{"set", "wid", 4242}}},
      {"long",
       {{"loadfile", -4}},
       "error: mpv loadfile: Raw(-4)",
       {{"set", "wid", 4242}, {"loadfile", (tmp / "long.mp4").string(), "replace"}}},
  };
  for (const auto& c : cases) {
    mpv.calls.clear();
    mpv.refuse = c.refuse;
    EXPECT_EQ(run(playback::play_media, {{"id", c.id}}), c.answer) << c.id;
    EXPECT_EQ(mpv.calls, c.calls) << c.id;
    EXPECT_EQ(player().state, PlaybackState::stopped);
    EXPECT_EQ(player().start_position, 0.0);
  }
  EXPECT_TRUE(kinds(ndi_rx).empty());
  EXPECT_TRUE(kinds(video_rx).empty());
  EXPECT_TRUE(st.clip_volumes->get().empty());
  EXPECT_EQ(st.titler_generation->load(), 0u);

  EXPECT_EQ(arg_error(playback::play_media, {{"id", 5}}).find("invalid args `id`"), 0u);
  // The two entries are the wid and loadfile of the last case above; the rejected argument added
  // none.
  EXPECT_TRUE(mpv.calls.size() == 2);  // nothing more went out
}

// The outputs and the titler are cleared whatever libmpv answers, while the stored state follows
// libmpv: it turns to stopped only once the stop is accepted.
TEST_F(Scripted, StopStopsEveryOutputAndClearsTheTitlerEvenWhenLibmpvRefuses) {
  add("v", MediaKind::local_video, 10.0).in_marker_secs = 12.5;
  ASSERT_EQ(run(playback::play_media, {{"id", "v"}}), "null");
  // Drops the Play messages, so the checks below see only what the stop sends.
  kinds(ndi_rx);
  kinds(video_rx);
  st.titler_clip->set("v");

  mpv.refuse = {{"stop", -12}};
  mpv.calls.clear();
  EXPECT_EQ(run(playback::stop_media), "null");
  EXPECT_EQ(mpv.calls, (std::vector<Json>{{"stop"}}));
  // libmpv refused, so the player may still be running and the state keeps saying so, although the
  // command itself answered without an error.
  EXPECT_EQ(run(playback::get_playback_state), "\"playing\"");
  EXPECT_EQ(kinds(ndi_rx), std::vector<std::string>{"Stop"});
  EXPECT_EQ(kinds(video_rx), std::vector<std::string>{"Stop"});
  // The audio output gets a Stop too, although this video clip was never sent to it.
  EXPECT_EQ(kinds(audio_rx), std::vector<std::string>{"Stop"});
  EXPECT_EQ(st.titler_clip->get(), std::nullopt);
  // The 10 s clip was too short to start the titler, so this one step comes from the stop.
  EXPECT_EQ(st.titler_generation->load(), 1u);

  mpv.refuse.clear();
  EXPECT_EQ(run(playback::stop_media), "null");
  EXPECT_EQ(run(playback::get_playback_state), "\"stopped\"");
  // The rewind point outlives the stop.
  mpv.calls.clear();
  EXPECT_EQ(run(playback::rewind_media), "null");
  EXPECT_EQ(mpv.calls, (std::vector<Json>{{"seek", "12.5", "absolute"}}));
}

TEST_F(Scripted, PauseFollowsTheStoredState) {
  // From stopped, pausing makes no call, so even a refusing libmpv yields no error. From the other
  // two states the change is stored only after libmpv accepts it, and the error text names the
  // direction, pause or resume.
  struct Case {
    PlaybackState from;
    int code;  // libmpv's answer
    std::vector<Json> calls;
    PlaybackState to;
    std::string answer;
  } cases[] = {
      {PlaybackState::stopped, 0, {}, PlaybackState::stopped, "null"},
      {PlaybackState::stopped, -5, {}, PlaybackState::stopped, "null"},
      {PlaybackState::playing, 0, {{"set", "pause", 1}}, PlaybackState::paused, "null"},
      {PlaybackState::paused, 0, {{"set", "pause", 0}}, PlaybackState::playing, "null"},
      {PlaybackState::playing, -8, {{"set", "pause", 1}}, PlaybackState::playing, "error: mpv pause: Raw(-8)"},
      {PlaybackState::paused, -10, {{"set", "pause", 0}}, PlaybackState::paused, "error: mpv resume: Raw(-10)"},
  };
  for (const auto& c : cases) {
    set_state(c.from);
    mpv.calls.clear();
    // Pausing and resuming set the same property, so one entry covers both directions; a code of 0
    // lets the call through.
    mpv.refuse = {{"pause", c.code}};
    EXPECT_EQ(run(playback::pause_media), c.answer);
    EXPECT_EQ(mpv.calls, c.calls);
    EXPECT_EQ(player().state, c.to);
  }
  // Two toggles from Playing go Paused, then Playing.
  mpv.refuse.clear();
  // Needed because the last case above left the state at paused.
  set_state(PlaybackState::playing);
  EXPECT_EQ(run(playback::pause_media), "null");
  EXPECT_EQ(run(playback::get_playback_state), "\"paused\"");
  EXPECT_EQ(run(playback::pause_media), "null");
  EXPECT_EQ(run(playback::get_playback_state), "\"playing\"");
}

TEST_F(Scripted, SeekSendsTheShortestFixedTextAndRefusesBadArguments) {
  // Whole numbers and doubles of equal value give the same text, no exponent is ever written among
  // these cases, and minus zero keeps its sign.
  const std::pair<Json, std::string> cases[] = {
      {10, "10"},         {10.0, "10"},  {12.5, "12.5"}, {1e-7, "0.0000001"}, {-5, "-5"}, {-0.0, "-0"},
      {1e21, "1" + std::string(21, '0')},
  };
  for (const auto& [secs, text] : cases) {
    mpv.calls.clear();
    EXPECT_EQ(run(playback::seek_media, {{"secs", secs}}), "null");
    EXPECT_EQ(mpv.calls, (std::vector<Json>{{"seek", text, "absolute"}})) << secs;
  }
  // Very large: a 301-digit text, and libmpv's answer decides.
  mpv.calls.clear();
  mpv.refuse = {{"seek", -12}};
  EXPECT_EQ(run(playback::seek_media, {{"secs", 1e300}}), "error: mpv seek: Raw(-12)");
  ASSERT_EQ(mpv.calls.size(), 1u);
  // 1e300 is a 1 followed by 300 zeros, 301 characters in all.
  EXPECT_EQ(mpv.calls[0][1].get<std::string>().size(), 301u);

  mpv.calls.clear();
  // A number given as text, a missing argument and a null are all rejected before anything is sent
  // to libmpv.
  for (const Json& bad : {Json{{"secs", "10"}}, Json::object(), Json{{"secs", nullptr}}})
    EXPECT_EQ(arg_error(playback::seek_media, bad).find("invalid args `secs` for command `cmd`"), 0u) << bad;
  EXPECT_TRUE(mpv.calls.empty());

  mpv.refuse.clear();
  EXPECT_EQ(run(playback::rewind_media), "null");  // before any play: the start
  EXPECT_EQ(mpv.calls, (std::vector<Json>{{"seek", "0", "absolute"}}));
}

TEST_F(Scripted, PositionIsAFiniteNumberOrNull) {
  EXPECT_EQ(run(playback::get_playback_state), "\"stopped\"");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // In the third case a usable value is waiting but the read is refused, so the answer is null.
  // NaN and the infinities are read successfully and still become null, as JSON has no way to
  // write them.
  const std::tuple<int, double, std::string> cases[] = {
      {0, 3.5, "3.5"}, {0, 0.0, "0.0"}, {-10, 3.5, "null"}, {0, nan, "null"}, {0, inf, "null"}, {0, -inf, "null"}};
  for (const auto& [code, pos, answer] : cases) {
    mpv.refuse = {{"time-pos", code}};
    mpv.time_pos = pos;
    EXPECT_EQ(run(playback::get_playback_position), answer) << pos;
  }
  EXPECT_EQ(mpv.calls.back(), (Json{"get", "time-pos"}));
}

// ---- the real libmpv ----

void make_clip(const std::string& path) {
  // Two seconds at 25 frames a second, so 50 small frames. Standard input comes from /dev/null
  // because ffmpeg otherwise reads keys from it, and the test process shares its own.
  const std::string make = "ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=d=2:s=64x36:r=25 -c:v libx264 "
                           "-pix_fmt yuv420p '" + path + "' </dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
}

// An environment variable set for one test and put back after it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string before the change, since the pointer from getenv may not survive the
    // setenv that follows.
    if (const char* v = std::getenv(name)) old_ = v;
    // A null value means that the variable is to be absent while the object lives.
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  // Empty means the variable was not set before, which the destructor restores by unsetting it;
  // that differs from a variable set to an empty text.
  std::optional<std::string> old_;
};

// The player as the program makes it; `picture` false adds no picture and no sound.
struct RealPlayerBase : PlayerBase {
  explicit RealPlayerBase(bool picture) : PlayerBase(make_handle(picture)) {}
  static vorn::MpvHandle make_handle(bool picture) {
    // libmpv refuses to create a handle unless the numeric locale is "C", so this has to come
    // first.
    std::setlocale(LC_NUMERIC, "C");
    auto h = vorn::create_local_player();
    EXPECT_TRUE(h.ok()) << h.error().plain();
    if (!h.ok()) return {};
    if (!picture) {
      // set_text answers with an error or nothing, so having no value means the option was
      // accepted.
      EXPECT_FALSE(h->set_text("vo", "null").has_value());
    }
    // Sound goes to the null output in both modes; `picture` decides only about the video output.
    EXPECT_FALSE(h->set_text("ao", "null").has_value());
    return std::move(h).value();
  }
  // Asks through the command rather than libmpv directly, so a null answer, as when nothing is
  // loaded, becomes an empty optional.
  std::optional<double> position() {
    auto j = Json::parse(run(playback::get_playback_position));
    return j.is_number() ? std::optional(j.get<double>()) : std::nullopt;
  }
  // Polls until the position satisfies `ok` or the time is up.
  template <class Ok>
  std::optional<double> wait_position(std::chrono::milliseconds limit, Ok ok) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::optional<double> p;
    // Asks at least once, even with a limit of zero.
    do {
      p = position();
      if (ok(p)) return p;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    // Time is up: this is the last position seen, which did not satisfy `ok`, so callers have to
    // check the result again.
    return p;
  }
  // Play, pause, seek and stop, as the player view drives them.
  void play_pause_seek_stop(const std::string& id) {
    ASSERT_EQ(run(playback::play_media, {{"id", id}}), "null");
    auto p = wait_position(5000ms, [](auto v) { return v && *v >= 0; });
    ASSERT_TRUE(p && *p >= 0) << "no position within 5 s";
    ASSERT_EQ(run(playback::pause_media), "null");
    EXPECT_EQ(run(playback::get_playback_state), "\"paused\"");
    // The player is paused here, so the position rests at the target and the polling cannot miss
    // it as it might in a running clip.
    ASSERT_EQ(run(playback::seek_media, {{"secs", 1}}), "null");
    p = wait_position(5000ms, [](auto v) { return v && std::abs(*v - 1.0) <= 0.1; });
    ASSERT_TRUE(p);
    EXPECT_NEAR(*p, 1.0, 0.1);
    ASSERT_EQ(run(playback::stop_media), "null");
    EXPECT_EQ(run(playback::get_playback_state), "\"stopped\"");
  }
};

struct RealPlayer : RealPlayerBase {
  RealPlayer() : RealPlayerBase(false) {}
};

TEST_F(RealPlayer, PlaysPausesSeeksAndStopsAnH264Clip) {
  const auto clip = (tmp / "clip.mp4").string();
  make_clip(clip);
  add("v", MediaKind::local_video, 2.0).local_path = clip;

  EXPECT_EQ(position(), std::nullopt);  // nothing loaded
  ASSERT_EQ(run(playback::play_media, {{"id", "v"}}), "null");
  auto p = wait_position(1000ms, [](auto v) { return v && *v >= 0; });
  ASSERT_TRUE(p && *p >= 0) << "no position within 1 s";

  ASSERT_EQ(run(playback::pause_media), "null");
  EXPECT_EQ(run(playback::get_playback_state), "\"paused\"");
  std::this_thread::sleep_for(50ms);  // let the pause take hold
  const auto held = position();
  std::this_thread::sleep_for(300ms);
  // Exactly equal, not merely near: a clip still running would have moved on by about 0.3 s.
  EXPECT_EQ(position(), held);

  ASSERT_EQ(run(playback::seek_media, {{"secs", 1}}), "null");
  p = wait_position(500ms, [](auto v) { return v && std::abs(*v - 1.0) <= 0.1; });
  ASSERT_TRUE(p);
  EXPECT_NEAR(*p, 1.0, 0.1);

  ASSERT_EQ(run(playback::stop_media), "null");
  EXPECT_EQ(run(playback::get_playback_state), "\"stopped\"");
  EXPECT_EQ(wait_position(500ms, [](auto v) { return !v; }), std::nullopt);
}

TEST_F(RealPlayer, AClipLibmpvCannotOpenAnswersItsErrorAndReachesNoOutput) {
  const auto good = (tmp / "good.mp4").string();
  make_clip(good);
  add("good", MediaKind::local_video, 2.0).local_path = good;
  // Four thousand identical bytes: the file exists and can be read, but holds no media.
  std::ofstream((tmp / "garbage.mp4").string()) << std::string(4000, '\x5a');
  add("garbage", MediaKind::local_video, 2.0).local_path = (tmp / "garbage.mp4").string();
  // Its proxy was deleted after the fire and the local file is gone too.
  add("gone", MediaKind::local_video, 2.0).proxy_path = (tmp / "gone-proxy.mp4").string();

  ASSERT_EQ(run(playback::play_media, {{"id", "good"}}), "null");
  // Discards the good clip's messages, so the empty queues checked later speak for the failed
  // plays alone.
  kinds(ndi_rx);
  kinds(video_rx);
  for (const char* id : {"garbage", "gone"}) {
    const std::string answer = run(playback::play_media, {{"id", id}});
    // rfind with start position 0 tests for a prefix, so the exact error code after "Raw(-" is
    // left open.
    EXPECT_EQ(answer.rfind("error: mpv loadfile: Loadfile { error: Raw(-", 0), 0u) << answer;
    // The clip it replaced is gone from the player.
    EXPECT_EQ(run(playback::get_playback_state), "\"stopped\"") << id;
  }
  EXPECT_TRUE(kinds(ndi_rx).empty());
  EXPECT_TRUE(kinds(video_rx).empty());
  EXPECT_EQ(st.clip_volumes->get().count("garbage"), 0u);
  // The player still plays.
  ASSERT_EQ(run(playback::play_media, {{"id", "good"}}), "null");
  EXPECT_TRUE(wait_position(5000ms, [](auto v) { return v && *v >= 0; }));
}

// The program's own video outputs, on a machine without a GPU.
struct ProgramPlayer : RealPlayerBase {
  ProgramPlayer() : RealPlayerBase(true) {}
  // One X server for the process: libmpv keeps its connection until its handle goes, and
  // Xlib ends the process when a server goes away under an open connection.
  static const vorn::testing::Xvfb* xvfb() {
    static vorn::testing::Xvfb server;  // stopped at exit, after every handle is gone
    // Also static, so looking for the server and starting it happen once per process; later calls
    // reuse the result, including a failure.
    static const bool up = vorn::testing::Xvfb::available() && server.start();
    return up ? &server : nullptr;
  }
};

TEST_F(ProgramPlayer, ProbingTheVideoOutputsLeavesTheProgramsDescriptorsAlone) {
  // Descriptor 0 is a pipe of ours, as the test host's command channel is.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Keeps the original standard input on a number of 3 or higher, clear of the standard three. If
  // descriptor 0 was not open this gives -1, and the end of the test closes 0 instead of restoring
  // it.
  const int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_EQ(::dup2(fds[0], 0), 0);
  // Inode and device together identify the pipe, so the check at the end notices a descriptor 0
  // that was closed and reopened on something else, not just one left closed.
  struct stat ours {};
  ASSERT_EQ(::fstat(0, &ours), 0);

  const auto clip = (tmp / "clip.mp4").string();
  make_clip(clip);
  add("v", MediaKind::local_video, 2.0).local_path = clip;
  {
    // With neither display variable set, the clip has to play without any window system; both are
    // put back at the end of the block.
    ScopedEnv no_x("DISPLAY", nullptr), no_wayland("WAYLAND_DISPLAY", nullptr);
    play_pause_seek_stop("v");
  }
  // The second pass runs only where an X server could be started; the first one counts on its own.
  if (const auto* x = xvfb()) {
    ScopedEnv display("DISPLAY", x->display().c_str());
    play_pause_seek_stop("v");
  }
  struct stat now {};
  const bool still_ours = ::fstat(0, &now) == 0 && now.st_ino == ours.st_ino && now.st_dev == ours.st_dev;
  // The original input is restored before the result is checked, so the tests that follow get it
  // back even when this one fails.
  if (saved >= 0) ::dup2(saved, 0);
  else ::close(0);
  for (int fd : {saved, fds[0], fds[1]})
    if (fd >= 0) ::close(fd);
  EXPECT_TRUE(still_ours) << "descriptor 0 was closed or replaced";
}

TEST_F(ProgramPlayer, AWindowTheXServerDoesNotKnowIsRefusedAndAKnownOneIsDrawnInto) {
  const auto* x = xvfb();
  if (!x) GTEST_SKIP() << "no Xvfb";
  ScopedEnv display("DISPLAY", x->display().c_str());
  const auto clip = (tmp / "clip.mp4").string();
  make_clip(clip);
  add("v", MediaKind::local_video, 2.0).local_path = clip;

  st.window_xid = 0x3fffff;  // no such window
  EXPECT_EQ(run(playback::play_media, {{"id", "v"}}), "error: mpv wid: Raw(-4)");
  EXPECT_EQ(run(playback::get_playback_state), "\"stopped\"");
  EXPECT_TRUE(kinds(ndi_rx).empty());

  // A loaded machine has been seen to leave xwininfo without an answer once: ask again for a
  // while before calling the server gone.
  std::string root;
  auto at = std::string::npos;
  // Twenty tries with 100 ms between them, so the pauses add up to at most 1.9 s.
  for (int i = 0; i < 20 && at == std::string::npos; ++i) {
    if (i) std::this_thread::sleep_for(100ms);
    root = x->run("xwininfo -root");
    at = root.find("Window id: ");
  }
  ASSERT_NE(at, std::string::npos) << root;
  // "Window id: " is 11 characters long. In base 16 stoul accepts the 0x prefix and stops at the
  // first character that is not a hex digit, so the rest of the line does no harm.
  st.window_xid = std::stoul(root.substr(at + 11), nullptr, 16);
  play_pause_seek_stop("v");
}


// A display whose server takes the connection and never answers it (a hung X server): the
// window check gives up at its deadline and leaves the window to libmpv instead of holding the
// play for ever. The abstract socket is this test's network namespace's own.
TEST(WindowCheck, AServerThatNeverAnswersDoesNotHoldThePlay) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const std::string number = "731";
  sockaddr_un addr;
  // The length is kept for bind, because an abstract name is delimited by its length and not by a
  // null byte.
  const socklen_t len = vorn::testing::x_abstract_address(number, addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), len), 0) << std::strerror(errno);
  // Nothing ever calls accept: the kernel completes the connection from the backlog, so the client
  // connects and then waits for a reply that does not come.
  ASSERT_EQ(::listen(listener, 4), 0);
  ScopedEnv display("DISPLAY", (":" + number).c_str());

  const auto t0 = std::chrono::steady_clock::now();
  // No answer counts as known: only a server that replies can have a window refused.
  EXPECT_TRUE(vorn::real_mpv_api().window_known(0x200001));
  const auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the check really waited for its deadline and did not return early
  // on a failed connection; the upper one leaves room for a loaded machine.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 10s);
  ::close(listener);
}

}  // namespace
