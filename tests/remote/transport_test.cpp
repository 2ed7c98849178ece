// The control routes through the router: what reaches the three output queues, the
// WebSocket texts, the console events, the titler cells, the stored webhook clip and the
// local player (on the recording libmpv stand-in).
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "transport_fixture.h"
#include "player/player.h"
#include "remote/transport.h"
#include "onair/play_request.h"
#include "outbound/titler.h"
#include "outbound/webhook.h"
#include "support/mpv_recorder.h"

using namespace vorn;
using namespace vorn::remote;
using namespace vorn::outbound;
using namespace vorn::remote::test;
using namespace std::chrono_literals;
using outputs::KvqCommand;
using outputs::NdiCommand;
using outputs::PlayRequest;
using vorn::testing::MpvRecorder;

namespace {

// What an output queue held, one text per command.
std::string describe(const PlayRequest& r) {
  // The JSON library keeps object keys sorted, so two requests with equal fields dump to the same
  // text and plain string comparison is enough.
  nlohmann::json j = {{"path", r.path},         {"id", r.id},         {"start_secs", r.start_secs},
                      {"in_secs", r.in_secs},   {"audio_only", r.audio_only}, {"loop_enabled", r.loop_enabled}};
  // An absent end or frame rate is written as null rather than left out, so a request without one
  // never reads the same as a request with one.
  j["end_secs"] = r.end_secs ? nlohmann::json(*r.end_secs) : nlohmann::json();
  j["frame_rate"] = r.frame_rate ? nlohmann::json::array({r.frame_rate->num, r.frame_rate->den}) : nlohmann::json();
  return j.dump();
}

// Runs requests through the real router with the fixture holding the receiving end of each output
// queue. A test calls body() and then reads what was sent with ndi(), video(), audio(), texts()
// and emitted(). Each of these empties its source, so a second call shows only what came after the
// first.
struct Transport : ::testing::Test {
  TransportFiles files;
  Api a{files.library()};
  // These must stay alive for as long as an output should count as present: dropping a receiver is
  // how a test makes its output gone.
  Receiver<NdiCommand> ndi_rx;
  Receiver<KvqCommand> video_rx, audio_rx;
  std::optional<EventSubscription> feed;
  // Guards events, which the shell listeners append to and emitted() takes from.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;

  Transport() {
    auto [ndi, nrx] = outputs::new_ndi_handle();
    a.api.ndi = ndi;
    ndi_rx = std::move(nrx);
    video_rx = make_kvq(a.api.kvq_video);
    audio_rx = make_kvq(a.api.kvq_audio);
    a.api.sender_id = "Test/vorn-cart";
    a.api.titler_url = std::make_shared<TitlerUrlCell>();
    a.api.titler_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    a.api.titler_clip = std::make_shared<TitlerClipCell>();
    a.api.player = std::make_shared<AsyncLocked<LocalPlayer>>(MpvRecorder::make_handle());
    // Comes after make_handle, so a test's list of calls starts empty whatever creating the handle
    // recorded.
    MpvRecorder::reset();
    // Subscribed before any request is made, so texts() sees the feed from the first one on.
    feed.emplace(a.api.events->subscribe());
    for (std::string name : {"api-play", "api-stop"}) {
      a.shell.listen(name, [this, name](const std::string& payload) {
        std::lock_guard lock(mu);
        events.emplace_back(name, payload);
      });
    }
    // The stored webhook clip lives outside the fixture and would otherwise carry over from the
    // test before; the destructor clears it again for the next one.
    clear_webhook_clip();
  }
  ~Transport() override {
    a.api.titler_generation->fetch_add(1);  // ends any title a test started
    clear_webhook_clip();
    MpvRecorder::reset();
  }

  // The control routes use only a kvq handle's queue and override map: no sender needed.
  static Receiver<KvqCommand> make_kvq(std::shared_ptr<outputs::KvqOutputHandle>& slot) {
    // The sending end goes into the API's slot and the receiving end back to the test. The queue
    // is bounded like the NDI one, so a test that sends many commands has to drain it.
    auto [tx, rx] = bounded_channel<KvqCommand>(outputs::kCommandQueueCapacity);
    slot = std::make_shared<outputs::KvqOutputHandle>(
        outputs::KvqOutputHandle{.commands = std::move(tx), .loop_overrides = std::make_shared<outputs::LoopOverrides>()});
    return std::move(rx);
  }

  // Takes what is queued now without waiting and stops at the first empty read. A reply comes
  // after its commands are queued, so draining right after body() misses nothing. A command of
  // another kind, such as a Mix, shows as "other" and fails the comparison instead of being
  // skipped.
  template <class C>
  static std::vector<std::string> drain(Receiver<C>& rx) {
    std::vector<std::string> out;
    while (auto c = rx.try_recv()) {
      if (auto* p = c->template get_if<typename C::Play>()) out.push_back("Play " + describe(p->request));
      else if (c->template get_if<typename C::Stop>()) out.push_back("Stop");
      else if (c->template get_if<typename C::Pause>()) out.push_back("Pause");
      else out.push_back("other");
    }
    return out;
  }
  std::vector<std::string> ndi() { return drain(ndi_rx); }
  std::vector<std::string> video() { return drain(video_rx); }
  std::vector<std::string> audio() { return drain(audio_rx); }
  // Entries of the feed that are not plain texts are taken off and passed over, so they do not
  // show in the result.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    while (auto r = feed->try_recv())
      if (auto* s = std::get_if<std::string>(&*r)) out.push_back(*s);
    return out;
  }
  std::vector<std::pair<std::string, std::string>> emitted() {
    std::lock_guard lock(mu);
    // Leaves the list empty under the same lock, so an event arriving meanwhile is kept for the
    // next call.
    return std::exchange(events, {});
  }
  // Even a start that finds nothing answers 200; the failure is told by "ok":false in the body.
  // Refusals with another status have to be checked through a.get or a.call instead.
  std::string body(const std::string& target) {
    auto r = a.get(target);
    EXPECT_EQ(r.status, 200u) << target;
    return r.body;
  }
  // What a start of V must queue: the in marker 12.5 is both the start and the in point, the out
  // marker 20.0 is the end, and the proxy is preferred to the local file.
  std::string v_play() {
    return "Play " + describe(PlayRequest{.end_secs = 20.0, .path = files.proxy, .id = kItemV, .start_secs = 12.5,
                                          .in_secs = 12.5, .frame_rate = vorn::engine::FrameRate{25, 1}, .audio_only = false,
                                          .loop_enabled = true});
  }
  // The lock is released on return. A test that kept it would hold up the resume route, which
  // waits for the same player.
  void set_player(PlaybackState s, double start) {
    auto p = a.api.player->blocking_lock();
    p->state = s;
    p->start_position = start;
  }
  PlaybackState player_state() { return a.api.player->blocking_lock()->state; }
};

TEST_F(Transport, StartByIdOrByNamesPlaysOnNdiAndOneKvqOutput) {
  // The same item by id and by names in two letter cases. Every queue and list is drained on each
  // pass, so a pass cannot succeed on what an earlier one left.
  for (const std::string& target : {"/start/" + kItemV, std::string("/start/intro/OPENER"), std::string("/start/INTRO/opener")}) {
    EXPECT_EQ(body(target), R"({"ok":true})") << target;
    EXPECT_EQ(ndi(), std::vector<std::string>{v_play()}) << target;
    EXPECT_EQ(video(), std::vector<std::string>{v_play()});
    EXPECT_TRUE(audio().empty());
    EXPECT_EQ(texts(), std::vector<std::string>{R"({"event":"play","id":")" + kItemV + R"("})"});
    const std::vector<std::pair<std::string, std::string>> want = {
        {"api-play", R"({"audioOnly":false,"id":")" + kItemV + R"(","startSecs":12.5})"}};
    EXPECT_EQ(emitted(), want);
    EXPECT_EQ(webhook_clip(), kItemV);
  }

  // An audio item: a Play (not a Mix) on the audio output, from 0, without a frame rate.
  EXPECT_EQ(body("/start/" + kItemA), R"({"ok":true})");
  const std::string a_play = "Play " + describe(PlayRequest{.path = files.bed, .id = kItemA,
                                                            .audio_only = true});
  EXPECT_EQ(ndi(), std::vector<std::string>{a_play});
  EXPECT_EQ(audio(), std::vector<std::string>{a_play});
  EXPECT_TRUE(video().empty());
  // The loop above emptied the list each time, so index 0 is this start's event; at() fails the
  // test if there is none.
  EXPECT_EQ(emitted().at(0).second, R"({"audioOnly":true,"id":")" + kItemA + R"(","startSecs":0.0})");

  // A missing proxy: the local file plays.
  EXPECT_EQ(body("/start/" + kItemP), R"({"ok":true})");
  // Kept in a variable because reading the queue empties it, and both the count and the text are
  // needed.
  const auto p = video();
  ASSERT_EQ(p.size(), 1u);
  // Skips the five characters of "Play " to leave only the JSON.
  EXPECT_EQ(nlohmann::json::parse(p[0].substr(5))["path"], files.p_local);
  (void)ndi();
  (void)texts();
  (void)emitted();
}

// A remote start records the clip's stored volume, by id and by names alike, before its
// play reaches the outputs: the clip starts at the level the operator gave it.
TEST_F(Transport, AStartRecordsTheClipsVolumeBeforeItPlays) {
  {
    // Held in its own block so that it is released before the requests below, which need the
    // library too.
    auto lib = a.api.library->blocking_lock();
    find_media(*lib, kItemV)->volume_scale = 0.4;
    find_media(*lib, kItemA)->volume_scale = 0.25;
  }
  struct Recorded {
    std::string id;
    double volume;
    std::size_t plays_before;
    bool operator==(const Recorded&) const = default;
  };
  std::vector<Recorded> recorded;
  // Drains the NDI queue at the moment the volume is recorded. With the right order it finds 0
  // plays and the check after the request finds 1; had the play gone first, the two numbers would
  // be swapped.
  a.api.record_volume = [&](const MediaItem& m) { recorded.push_back({m.id, m.volume_scale, ndi().size()}); };
  EXPECT_EQ(body("/start/" + kItemV), R"({"ok":true})");
  EXPECT_EQ(ndi().size(), 1u);
  EXPECT_EQ(body("/start/live/bed"), R"({"ok":true})");
  EXPECT_EQ(ndi().size(), 1u);
  EXPECT_EQ(recorded, (std::vector<Recorded>{{kItemV, 0.4, 0}, {kItemA, 0.25, 0}}));
  (void)video();
  (void)audio();
  (void)texts();
  (void)emitted();
}

TEST_F(Transport, NothingToPlayOrNotFoundLeavesNoTrace) {
  // A marker that no case uses: it shows both a start that wrongly stores its own id and one that
  // wrongly clears the stored clip.
  set_webhook_clip("earlier");
  struct Case {
    std::string target, reply;
  };
  const std::vector<Case> cases = {
      {"/start/no-such-id", R"({"ok":true})"},
      {"/start/" + kItemN, R"({"ok":true})"},  // no file at all
      {"/start/Nope/x", R"({"error":"scene not found","ok":false})"},
      {"/start/LIVE/Late", R"({"error":"clip not found","ok":false})"},  // only the first "live" is searched
      {"/start/Intro/gone", R"({"error":"clip not found","ok":false})"},
      {"/start/Intro/" + kItemV, R"({"error":"clip not found","ok":false})"},  // names, not ids
  };
  for (const auto& c : cases) {
    EXPECT_EQ(body(c.target), c.reply) << c.target;
    EXPECT_TRUE(ndi().empty()) << c.target;
    EXPECT_TRUE(video().empty());
    EXPECT_TRUE(audio().empty());
    EXPECT_TRUE(texts().empty());
    EXPECT_TRUE(emitted().empty());
  }
  EXPECT_EQ(webhook_clip(), "earlier");
  // Still 0 means that none of the cases started or cleared a title.
  EXPECT_EQ(a.api.titler_generation->load(), 0u);
}

TEST(SceneClipLookup, FoldsOnlyAsciiLettersAndSearchesTheFirstSceneOnly) {
  State lib;
  // Two items share the id "o", and the first scene also lists "x", which has no item, so the
  // lookup has to pass over it.
  lib.media = {item("e", "Éclair", MediaKind::local_video), item("o", "Opener", MediaKind::local_video),
               item("o", "Shadowed", MediaKind::local_video)};
  lib.scenes = {scene("s1", "Scène", {"x", "o", "e"}), scene("s2", "scène", {"e"})};
  struct Case {
    std::string scene, clip, found, error;
  };
  // "SCèNE" matches "Scène" because only the ASCII letters differ, while "SCÈNE" does not, since È
  // and è are not folded. "scène" equals the second scene exactly, yet the first one matches by
  // folding and is the one searched.
  const std::vector<Case> cases = {
      {"SCèNE", "opener", "Opener", ""},  {"scène", "éclair", "", "clip not found"},
      {"Scène", "Éclair", "Éclair", ""},  {"SCÈNE", "Opener", "", "scene not found"},
      {"Scène", "Shadowed", "", "clip not found"},  // the first item with the id stands for it
      {"Scène", "", "", "clip not found"},
  };
  for (const auto& c : cases) {
    auto r = find_scene_clip(lib, c.scene, c.clip);
    EXPECT_EQ(r.item ? r.item->name : "", c.found) << c.scene << "/" << c.clip;
    EXPECT_EQ(r.error, c.error) << c.scene << "/" << c.clip;
  }
}

TEST_F(Transport, LongClipsWithAKnownReceiverStartATitle) {
  struct Case {
    std::optional<double> duration;
    bool receiver;
    bool titled;
  };
  // A title needs both a receiver and a known duration above 30 s: exactly 30.0 gives none, 30.5
  // does.
  const Case cases[] = {{std::nullopt, true, false}, {30.0, true, false}, {30.5, true, true},
                        {30.5, false, false},        {std::nullopt, false, false}};
  for (const auto& c : cases) {
    {
      // Released at the end of this block, before the request that reads the library.
      auto lib = a.api.library->blocking_lock();
      lib->media[0].duration_secs = c.duration;
    }
    // A receiver that refuses at once: the title's posts fail quietly.
    a.api.titler_url->set(c.receiver ? std::optional<std::string>("http://127.0.0.1:9/metadata") : std::nullopt);
    // An untitled start has to leave this value and the generation alone; a titled one stores its
    // own id and raises the generation by exactly one.
    a.api.titler_clip->set("before");
    const auto generation = a.api.titler_generation->load();
    EXPECT_EQ(body("/start/" + kItemV), R"({"ok":true})");
    EXPECT_EQ(a.api.titler_clip->get(), c.titled ? kItemV : "before") << c.duration.value_or(-1) << " " << c.receiver;
    EXPECT_EQ(a.api.titler_generation->load(), generation + (c.titled ? 1 : 0));
  }
}

TEST(RemoteTitle, RemainingTimeRunsToTheOutPointElseTheEnd) {
  MediaItem m = item("m", "Long", MediaKind::local_video);
  m.in_marker_secs = 10.0;
  m.out_marker_secs = 70.0;
  m.duration_secs = 100.0;
  // The pass with the out point must come first, as the second removes it for good.
  for (bool with_out : {true, false}) {
    if (!with_out) m.out_marker_secs.reset();
    const auto request = vorn::onair::play_request(m, "f");
    const TitleStart t = vorn::onair::title_start(m, request.start_secs);
    EXPECT_EQ(t.start_secs, 10.0);
    EXPECT_EQ(t.duration_secs, 100.0);
    // With the out point the remaining time is 70 - 10 = 60 s. Without it, end_secs is empty and
    // the duration stands in: 100 - 10 = 90 s.
    EXPECT_EQ(t.end_secs.value_or(*t.duration_secs) - t.start_secs, with_out ? 60.0 : 90.0);
    EXPECT_EQ(t.title, "Long");
    EXPECT_TRUE(t.record_clip);
  }
  // Without a duration nothing is titled.
  m.duration_secs.reset();
  // The missing duration arrives as 0.0, not as an empty value.
  EXPECT_EQ(vorn::onair::title_start(m, 0.0).duration_secs, 0.0);
}

TEST_F(Transport, StopAndPauseReachAllThreeOutputsAndClearTheTitler) {
  a.api.titler_url->set("http://127.0.0.1:9/metadata");
  a.api.titler_clip->set(kItemV);
  EXPECT_EQ(body("/stop"), R"({"ok":true})");
  // Member pointers let one check run over the three queues, each of a different source.
  for (auto q : {&Transport::ndi, &Transport::video, &Transport::audio})
    EXPECT_EQ((this->*q)(), std::vector<std::string>{"Stop"});
  EXPECT_EQ(texts(), std::vector<std::string>{R"({"event":"stop"})"});
  const std::vector<std::pair<std::string, std::string>> stopped = {{"api-stop", "null"}};
  EXPECT_EQ(emitted(), stopped);
  EXPECT_FALSE(a.api.titler_clip->get().has_value());
  EXPECT_EQ(a.api.titler_generation->load(), 1u);

  // The stop has just cleared the clip, so it is set again; otherwise the check after the pause
  // would pass without the pause doing anything.
  a.api.titler_clip->set(kItemV);
  EXPECT_EQ(body("/pause"), R"({"ok":true})");
  for (auto q : {&Transport::ndi, &Transport::video, &Transport::audio})
    EXPECT_EQ((this->*q)(), std::vector<std::string>{"Pause"});
  // Unlike a stop, a pause is announced neither on the feed nor to the console.
  EXPECT_TRUE(texts().empty());
  EXPECT_TRUE(emitted().empty());
  EXPECT_FALSE(a.api.titler_clip->get().has_value());
  EXPECT_EQ(a.api.titler_generation->load(), 2u);
  EXPECT_TRUE(MpvRecorder::calls().empty());  // the local player is left alone
}

TEST_F(Transport, TheStoredWebhookClipFollowsStartPauseAndStop) {
  struct Step {
    std::string target;
    std::optional<std::string> stored;
  };
  // The steps build on each other, so their order matters: a pause keeps the clip, a stop clears
  // it, a second stop finds it already empty, and an unknown id stores nothing. A start by names
  // stores the item's id.
  const Step steps[] = {{"/start/" + kItemV, kItemV}, {"/pause", kItemV}, {"/pause", kItemV}, {"/stop", std::nullopt},
                        {"/stop", std::nullopt}, {"/start/no-such-id", std::nullopt}, {"/start/Live/bed", kItemA}};
  for (const auto& s : steps) {
    EXPECT_EQ(body(s.target), R"({"ok":true})");
    EXPECT_EQ(webhook_clip(), s.stored) << s.target;
  }
}

TEST_F(Transport, RewindSeeksToTheStartPositionAndDropsErrors) {
  set_player(PlaybackState::paused, 3.5);
  EXPECT_EQ(body("/rewind"), R"({"ok":true})");
  // The seek does not depend on the player being paused: a stopped one gets it too and stays
  // stopped.
  set_player(PlaybackState::stopped, 0.25);
  MpvRecorder::fail_commands(MPV_ERROR_COMMAND);
  EXPECT_EQ(body("/rewind"), R"({"ok":true})");
  // The second seek fails but is still recorded, so both are expected here.
  const std::vector<MpvRecorder::Call> want = {{"seek", "3.5", "absolute"}, {"seek", "0.25", "absolute"}};
  EXPECT_EQ(MpvRecorder::calls(), want);
  EXPECT_EQ(player_state(), PlaybackState::stopped);
}

TEST_F(Transport, ResumeUnpausesOnlyAPausedPlayer) {
  for (auto s : {PlaybackState::stopped, PlaybackState::playing}) {
    set_player(s, 0.0);
    EXPECT_EQ(body("/start"), R"({"ok":true})");
    EXPECT_EQ(player_state(), s);
  }
  EXPECT_TRUE(MpvRecorder::calls().empty());

  set_player(PlaybackState::paused, 3.5);
  // The write is attempted and recorded but fails, so the state must not move to playing. The same
  // request succeeds once the failure is lifted, which is why two identical calls are expected at
  // the end.
  MpvRecorder::fail_properties(MPV_ERROR_PROPERTY_UNAVAILABLE);
  EXPECT_EQ(body("/start"), R"({"ok":true})");
  EXPECT_EQ(player_state(), PlaybackState::paused);  // a failed write leaves it paused
  MpvRecorder::fail_properties(0);
  EXPECT_EQ(body("/start"), R"({"ok":true})");
  EXPECT_EQ(player_state(), PlaybackState::playing);
  const std::vector<MpvRecorder::Call> want = {{"set", "pause", "false"}, {"set", "pause", "false"}};
  EXPECT_EQ(MpvRecorder::calls(), want);
  // The outputs stay as they were.
  EXPECT_TRUE(ndi().empty());
  EXPECT_TRUE(video().empty());
}

TEST_F(Transport, ResumeLooksAgainUnderTheSecondHold) {
  set_player(PlaybackState::paused, 0.0);
  // Holding the player makes both threads below queue up behind the test in a known order; the
  // sleeps give each time to start waiting.
  auto held = a.api.player->blocking_lock();
  std::promise<void> resumed;
  auto done = resumed.get_future();
  std::thread t([&] {
    (void)a.get("/start");
    resumed.set_value();
  });
  // The resume waits for the player; the console's stop waits behind it and gets the player
  // between the resume's two holds.
  std::this_thread::sleep_for(50ms);
  std::thread console([&] {
    // The player is passed as a parameter, not captured: a coroutine copies its parameters into
    // its own frame, while captures belong to the lambda object, which may be gone before the
    // coroutine ends.
    test_support::run_task([](std::shared_ptr<AsyncLocked<LocalPlayer>> player) -> rt::Task<int> {
      auto p = co_await player->lock();
      p->state = PlaybackState::stopped;
      co_return 0;
    }(a.api.player));
  });
  std::this_thread::sleep_for(50ms);
  held.unlock();
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  console.join();
  t.join();
  // A resume that trusted what it saw under its first hold would unpause here, leaving the state
  // playing and a recorded "set pause" call.
  EXPECT_EQ(player_state(), PlaybackState::stopped);
  EXPECT_TRUE(MpvRecorder::calls().empty());
}

TEST_F(Transport, AFullQueueHoldsTheReplyUntilThereIsRoom) {
  for (std::size_t i = 0; i < outputs::kCommandQueueCapacity; ++i)
    ASSERT_EQ(a.api.ndi->commands.try_send(NdiCommand{NdiCommand::Pause{}}), SendStatus::Ok);
  // Sent from another thread because the request is expected to block while the NDI queue has no
  // free slot.
  auto reply = std::async(std::launch::async, [&] { return a.get("/stop").body; });
  EXPECT_EQ(reply.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(ndi_rx.try_recv());
  ASSERT_EQ(reply.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(reply.get(), R"({"ok":true})");
  const auto left = ndi();
  // The queue holds 8 commands: one Pause was taken out, which leaves 7, and the waiting Stop
  // fills the free place. The number must change along with kCommandQueueCapacity.
  ASSERT_EQ(left.size(), 8u);
  EXPECT_EQ(left.back(), "Stop");
}

TEST_F(Transport, AGoneOutputDropsItsCommandsAndTheOthersGoOn) {
  { auto gone = std::move(audio_rx); }
  EXPECT_EQ(body("/start/" + kItemA), R"({"ok":true})");
  EXPECT_EQ(body("/stop"), R"({"ok":true})");
  // The Play and the Stop. The video queue below gets only the Stop, because an audio item is not
  // sent there.
  EXPECT_EQ(ndi().size(), 2u);
  EXPECT_EQ(video(), std::vector<std::string>{"Stop"});
  EXPECT_EQ(texts().size(), 2u);
}

TEST_F(Transport, CrossSiteStartsAreRefusedUnplayed) {
  const std::string target = "/start/" + kItemV;
  // "same-site" is refused just like "cross-site"; of the values tried here only "same-origin"
  // gets through.
  for (auto site : {"cross-site", "same-site"}) {
    auto r = a.call("GET", target, "127.0.0.1", {{"Host", "127.0.0.1:7878"}, {"Sec-Fetch-Site", site}});
    EXPECT_EQ(r.status, 403u) << site;
    EXPECT_TRUE(ndi().empty());
    EXPECT_TRUE(texts().empty());
  }
  auto r = a.call("GET", target, "127.0.0.1", {{"Host", "127.0.0.1:7878"}, {"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(ndi().size(), 1u);
  // A peer that is not approved starts nothing either.
  EXPECT_EQ(a.call("GET", target, "10.0.0.9").status, 403u);
  EXPECT_TRUE(ndi().empty());
}

// Ids holding a quote, a backslash or a line break must be escaped in the text, so parsing it
// gives back the same id.
TEST(PlayEventText, AHandEditedIdStaysValidJson) {
  for (std::string id : {std::string("plain"), std::string("quo\"te"), std::string("back\\slash"), std::string("nl\n")}) {
    const auto j = nlohmann::json::parse(play_event_text(id));
    EXPECT_EQ(j["id"], id);
    EXPECT_EQ(j["event"], "play");
  }
  // Pins the exact text for a plain id, including key order and the absence of spaces, which the
  // parsed checks above would not notice.
  EXPECT_EQ(play_event_text("x"), R"({"event":"play","id":"x"})");
}

}  // namespace
