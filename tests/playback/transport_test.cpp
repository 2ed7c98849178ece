// The commands that act on what is live and on how a clip will play: the messages each
// puts on the three output queues, the titler clears, the volume clamp and the order rule
// of volume calls, and the trims, volume and loop stored in the state file.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <numeric>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "outputs/handles.h"
#include "library/unplayable.h"
#include "playback/clip_cmds.h"
#include "playback/transport_cmds.h"
#include "model/state_file.h"
#include "support/media_item.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "tools/output_messages.h"

using nlohmann::json;
using vorn::MediaItem;
using vorn::MediaKind;
using vorn::outputs::KvqCommand;
using vorn::outputs::NdiCommand;
namespace playback = vorn::playback;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, which json::parse then rejects by
// throwing.
std::string read_text(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Builds the application state by hand and runs the command bodies in the test's own process. The
// fixture keeps the receiving ends of the three queues, so no output takes messages away and a
// test can read exactly what was queued.
struct Live : ::testing::Test {
  vorn::AppState st;
  vorn::Receiver<NdiCommand> ndi_rx;
  vorn::Receiver<KvqCommand> video_rx, audio_rx;
  // Must stay declared above home, which is initialised from it.
  vorn::testing::TempDir scratch{"vorn-transport"};
  fs::path home = scratch.path();
  std::string old_home;

  Live() {
    auto [ndi, nrx] = vorn::outputs::new_ndi_handle();
    st.ndi = ndi;
    // Holding the receiver keeps the queue open; a test that wants an ended output destroys it.
    ndi_rx = std::move(nrx);
    st.kvq_video = kvq_handle(video_rx);
    st.kvq_audio = kvq_handle(audio_rx);
    st.library = std::make_shared<vorn::AsyncLocked<vorn::State>>();
    st.settings = std::make_shared<vorn::AsyncLocked<vorn::Settings>>();
    st.clip_volumes = std::make_shared<vorn::ClipVolumes>();
    st.titler_url = std::make_shared<vorn::Locked<std::optional<std::string>>>();
    // Starts at 0 and keeps counting within a test, so checks compare the value before and after a
    // command.
    st.titler_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    st.titler_clip = std::make_shared<vorn::Locked<std::optional<std::string>>>();
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    // The text is copied because setenv may replace the storage behind the pointer.
    if (const char* h = std::getenv("HOME")) old_home = h;
    ::setenv("HOME", home.c_str(), 1);
    // The paths mixed here name no files: where the commands send them is under test.
    vorn::library::set_playable_check([](const std::string&) { return vorn::Status{}; });
    // The lock lasts to the end of the constructor, so it is free again when the test body runs a
    // command.
    auto lib = st.library->blocking_lock();
    // One clip of each kind, with "v" at index 0, where the failed-save test looks for it. The
    // YouTube clip "y" is routed like a video.
    for (auto [id, kind] : {std::pair{"v", MediaKind::local_video}, std::pair{"a", MediaKind::local_audio},
                            std::pair{"y", MediaKind::you_tube}}) {
      lib->media.push_back(vorn::testing::media_item(id).kind(kind));
    }
  }
  ~Live() override {
    // The playable check and HOME outlive the fixture, so both are put back for the tests that
    // follow.
    vorn::library::set_playable_check(nullptr);
    ::setenv("HOME", old_home.c_str(), 1);
  }

  // A kvq handle without a sender: the commands only queue and touch the override map.
  static std::shared_ptr<vorn::outputs::KvqOutputHandle> kvq_handle(vorn::Receiver<KvqCommand>& rx_out) {
    // Uses the same capacity constant as the outputs. Nothing reads the queue while a command
    // runs, so its messages must fit.
    auto [tx, rx] = vorn::bounded_channel<KvqCommand>(vorn::outputs::kCommandQueueCapacity);
    // The receiver leaves through the reference parameter into the fixture's member, while the
    // handle keeps the sending end.
    rx_out = std::move(rx);
    auto h = std::make_shared<vorn::outputs::KvqOutputHandle>();
    h->commands = std::move(tx);
    h->loop_overrides = std::make_shared<vorn::outputs::LoopOverrides>();
    return h;
  }

  // Runs the command to its end before returning, so its effects can be checked right away. The
  // name goes into Args because argument errors quote it.
  vorn::Reply run(vorn::TaskBody body, const std::string& name, json args) {
    return test_support::run_task(body(st, vorn::Args(name, std::move(args))));
  }
  // Bad arguments throw ArgError, unlike a refusal such as an unknown id, which comes back in the
  // Reply. If nothing is thrown the result is empty and the caller's prefix check fails.
  std::string arg_error(vorn::TaskBody body, const std::string& name, json args) {
    try {
      (void)run(body, name, std::move(args));
    } catch (const vorn::ArgError& e) {
      return e.text;
    }
    return "";
  }
  template <class T>
  static json drain(vorn::Receiver<T>& rx) {
    // Starts as an array so that an empty queue compares equal to [] and not to null.
    json out = json::array();
    while (auto c = rx.try_recv()) out.push_back(playback_ops::message_json(*c));
    return out;
  }
  // Reading takes the messages out, so each call shows what was queued since the one before.
  json queues() { return {{"ndi", drain(ndi_rx)}, {"kvq_video", drain(video_rx)}, {"kvq_audio", drain(audio_rx)}}; }

  fs::path state_file() const { return vorn::state_file_path(); }
  json stored_item(const std::string& id) const {
    // The file is parsed again on each call, so the result is what the last successful save left
    // on disk.
    const auto doc = json::parse(read_text(state_file()));
    for (auto& m : doc["media"])
      if (m["id"] == id) return m;
    return json();
  }
};


TEST_F(Live, EachCommandQueuesItsMessagesAndClearsTheTitlerAsItShould) {
  struct Case {
    const char* name;
    vorn::TaskBody body;
    json args;
    json expect;  // per queue, in order
    // How far the titler generation must move: 1 for a command that clears the titler, 0 for one
    // that leaves it alone.
    std::uint64_t generation_delta;
  };
  const json none = json::array();
  // In the expected values, triple braces make an array holding one message object; one pair fewer
  // would give the bare object. End points go to NDI for each kind, to kvq_video for "v" and "y",
  // and to kvq_audio for "a". The value is passed on unclamped, so -3 arrives as -3.0, and a
  // missing endSecs counts as null.
  const Case cases[] = {
      {"pause_ndi", playback::pause_ndi, json::object(),
       {{"ndi", {{{"msg", "Pause"}}}}, {"kvq_video", {{{"msg", "Pause"}}}}, {"kvq_audio", none}}, 1},
      {"stop_video", playback::stop_video, json::object(),
       {{"ndi", {{{"msg", "Stop"}}}}, {"kvq_video", {{{"msg", "Stop"}}}}, {"kvq_audio", none}}, 1},
      {"stop_audio", playback::stop_audio, json::object(),
       {{"ndi", none}, {"kvq_video", none}, {"kvq_audio", {{{"msg", "Stop"}}}}}, 0},
      {"stop_mix_clip", playback::stop_mix_clip, {{"id", "other"}},
       {{"ndi", none}, {"kvq_video", none}, {"kvq_audio", {{{"msg", "StopMix"}, {"id", "other"}}}}}, 0},
      {"mix_audio", playback::mix_audio, {{"path", "/no/such.wav"}, {"id", "free"}, {"startSecs", 12}},
       {{"ndi", none},
        {"kvq_video", none},
        {"kvq_audio",
         {{{"msg", "Mix"},
           {"req",
            {{"end_secs", nullptr}, {"path", "/no/such.wav"}, {"id", "free"}, {"start_secs", 12.0},
             {"in_secs", 12.0}, {"loop_enabled", false}}}}}}},
       0},
      {"mix_audio", playback::mix_audio, {{"path", "p"}, {"id", "i"}, {"startSecs", 1.5}, {"endSecs", 3}},
       {{"ndi", none},
        {"kvq_video", none},
        {"kvq_audio",
         {{{"msg", "Mix"},
           {"req",
            {{"end_secs", 3.0}, {"path", "p"}, {"id", "i"}, {"start_secs", 1.5}, {"in_secs", 1.5},
             {"loop_enabled", false}}}}}}},
       0},
      {"set_ndi_end", playback::set_ndi_end, {{"id", "v"}, {"endSecs", 42.5}},
       {{"ndi", {{{"msg", "SetEnd"}, {"end_secs", 42.5}}}},
        {"kvq_video", {{{"msg", "SetEnd"}, {"end_secs", 42.5}}}},
        {"kvq_audio", none}},
       0},
      {"set_ndi_end", playback::set_ndi_end, {{"id", "a"}, {"endSecs", -3}},
       {{"ndi", {{{"msg", "SetEnd"}, {"end_secs", -3.0}}}},
        {"kvq_video", none},
        {"kvq_audio", {{{"msg", "SetEnd"}, {"end_secs", -3.0}}}}},
       0},
      {"set_ndi_end", playback::set_ndi_end, {{"id", "y"}, {"endSecs", nullptr}},
       {{"ndi", {{{"msg", "SetEnd"}, {"end_secs", nullptr}}}},
        {"kvq_video", {{{"msg", "SetEnd"}, {"end_secs", nullptr}}}},
        {"kvq_audio", none}},
       0},
      {"set_ndi_end", playback::set_ndi_end, {{"id", "v"}},
       {{"ndi", {{{"msg", "SetEnd"}, {"end_secs", nullptr}}}},
        {"kvq_video", {{{"msg", "SetEnd"}, {"end_secs", nullptr}}}},
        {"kvq_audio", none}},
       0},
      // The titler shows "a" before each stop_mix_clip: only stopping that clip clears it.
      {"stop_mix_clip", playback::stop_mix_clip, {{"id", "a"}},
       {{"ndi", none}, {"kvq_video", none}, {"kvq_audio", {{{"msg", "StopMix"}, {"id", "a"}}}}}, 1},
  };
  for (const auto& c : cases) {
    // Set before each stop_mix_clip case because the titler must show a clip for the id to matter:
    // "other" does not match and moves nothing, "a" matches and clears it.
    if (std::string_view(c.name) == "stop_mix_clip") st.titler_clip->set("a");
    const auto before = st.titler_generation->load();
    auto r = run(c.body, c.name, c.args);
    ASSERT_TRUE(r.ok()) << c.name << " " << r.error().plain();
    // The reply is JSON text, so success without a value is the four letters null.
    EXPECT_EQ(*r, "null");
    // queues() empties all three, so a message left over from one case cannot pass for the next
    // one's.
    EXPECT_EQ(queues(), c.expect) << c.name << " " << c.args.dump();
    EXPECT_EQ(st.titler_generation->load() - before, c.generation_delta) << c.name << " " << c.args.dump();
  }
  // The last case stops "a", which must have emptied the clip set just before it.
  EXPECT_EQ(st.titler_clip->get(), std::nullopt);
  EXPECT_TRUE(st.clip_volumes->get().empty());  // mixing records no volume
}

TEST_F(Live, RefusalsQueueNothing) {
  // The arguments are well formed, so the refusal comes from the library lookup and is found in
  // the reply.
  auto r = run(playback::set_ndi_end, "set_ndi_end", {{"id", "nope"}, {"endSecs", 1.0}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().plain(), "media not found");
  struct Case {
    const char* name;
    vorn::TaskBody body;
    json args;
    const char* key;
  };
  // The text with a NUL inside needs its explicit length of 7, since a string built from the bare
  // literal would end at "a.wav" and be a good path. An empty argument object is blamed on path,
  // the first argument read.
  const Case cases[] = {
      {"mix_audio", playback::mix_audio, json::object(), "path"},
      {"mix_audio", playback::mix_audio, {{"path", "p"}, {"id", "i"}}, "startSecs"},
      {"mix_audio", playback::mix_audio, {{"path", "p"}, {"id", "i"}, {"startSecs", nullptr}}, "startSecs"},
      {"mix_audio", playback::mix_audio, {{"path", std::string("a.wav\0b", 7)}, {"id", "i"}, {"startSecs", 0}}, "path"},
      {"set_ndi_end", playback::set_ndi_end, {{"id", "v"}, {"endSecs", "x"}}, "endSecs"},
      {"stop_mix_clip", playback::stop_mix_clip, json::object(), "id"},
      {"set_clip_volume", playback::set_clip_volume, {{"id", "v"}, {"vol", "0.5"}}, "vol"},
      {"set_loop_mode", playback::set_loop_mode, {{"id", "v"}, {"enabled", nullptr}}, "enabled"},
      {"set_in_marker", playback::set_in_marker, {{"id", "v"}}, "secs"},
  };
  for (const auto& c : cases) {
    const auto text = arg_error(c.body, c.name, c.args);
    // rfind from position 0 checks just the start of the text; what follows the command name is
    // left open.
    EXPECT_EQ(text.rfind(fmt::format("invalid args `{}` for command `{}`", c.key, c.name), 0), 0u)
        << c.args.dump() << " -> " << text;
  }
  EXPECT_EQ(queues(), json({{"ndi", json::array()}, {"kvq_video", json::array()}, {"kvq_audio", json::array()}}));
  EXPECT_TRUE(st.clip_volumes->get().empty());
  // The fixture starts with no state file, so its absence shows that none of the refused calls
  // saved.
  EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(Live, AnEndedOutputIsSkippedAndTheCommandStillAnswers) {
  { auto gone = std::move(ndi_rx); }
  // The block above moved the NDI receiver into a local that is gone by now, which closes that
  // queue. The command must still succeed and go on to the video queue.
  ASSERT_TRUE(run(playback::stop_video, "stop_video", json::object()).ok());
  EXPECT_EQ(drain(video_rx), json::array({{{"msg", "Stop"}}}));
}

TEST(Volume, ClampsBelowThenAbove) {
  // The limits 0.0 and 1.0 are valid volumes and come back unchanged.
  for (auto [in, out] : {std::pair{1.5, 1.0}, {-0.2, 0.0}, {0.35, 0.35}, {0.0, 0.0}, {1.0, 1.0}})
    EXPECT_EQ(playback::clamp_volume(in), out) << in;
}

// Calls arrive in one order and reach the map and the library lock in any other: the value
// heard and the value stored are always the last arrival's, stored once.
TEST(VolumeOrder, TheLatestArrivalWinsWhateverOrderTheStepsRunIn) {
  // Four calls have 24 orders, and each order of the live step is paired with each order of the
  // locked step, 576 pairs in total.
  for (int live_perm = 0; live_perm < 24; ++live_perm) {
    for (int lock_perm = 0; lock_perm < 24; ++lock_perm) {
      playback::VolumeOrder order;
      std::vector<std::uint64_t> seqs;
      // Arrival follows the index, so call 3 is the latest in each round whatever happens
      // afterwards.
      for (int i = 0; i < 4; ++i) seqs.push_back(order.arrive("clip"));
      std::vector<int> live(4), lock(4);
      std::iota(live.begin(), live.end(), 0);
      std::iota(lock.begin(), lock.end(), 0);
      // Stepping k times from the sorted list gives the k-th order: 0 leaves 0 1 2 3, and 23 ends
      // at 3 2 1 0.
      for (int k = 0; k < live_perm; ++k) std::next_permutation(live.begin(), live.end());
      for (int k = 0; k < lock_perm; ++k) std::next_permutation(lock.begin(), lock.end());
      // No call has the index -1, so a step that never ran would show.
      double heard = -1, stored = -1;
      int saves = 0;
      // In the order 3 0 1 2, call 3 sets the value first and the older three must then be turned
      // away, or heard would end at 2.
      for (int i : live) order.apply_live("clip", seqs[i], [&] { heard = i; });
      // A call checks here whether it is still the latest before it stores. Call 3 alone passes,
      // so four calls cost one save.
      for (int i : lock)
        if (order.is_latest("clip", seqs[i])) {
          stored = i;
          ++saves;
        }
      EXPECT_EQ(heard, 3);
      EXPECT_EQ(stored, 3);
      EXPECT_EQ(saves, 1);
    }
  }
  playback::VolumeOrder order;
  const auto a = order.arrive("a");
  EXPECT_TRUE(order.is_latest("a", a));
  (void)order.arrive("b");  // per id
  // The order is kept for each id, so an arrival for "b" does not make the call for "a" out of
  // date.
  EXPECT_TRUE(order.is_latest("a", a));
}

TEST_F(Live, TrimsVolumeAndLoopAreStoredAsSentAndReachTheLiveMaps) {
  ASSERT_TRUE(run(playback::set_in_marker, "set_in_marker", {{"id", "v"}, {"secs", 50}}).ok());
  ASSERT_TRUE(run(playback::set_out_marker, "set_out_marker", {{"id", "v"}, {"secs", -2.5}}).ok());
  auto v = stored_item("v");
  // The trims are stored as sent: 50 goes in as 50.0, and the negative out point is neither
  // refused nor raised to 0.
  EXPECT_EQ(v["in_marker_secs"], 50.0);
  EXPECT_EQ(v["out_marker_secs"], -2.5);

  struct stat before {};
  ASSERT_EQ(::stat(state_file().c_str(), &before), 0);
  ASSERT_TRUE(run(playback::clear_markers, "clear_markers", {{"id", "a"}}).ok());  // had none: still written
  struct stat after {};
  ASSERT_EQ(::stat(state_file().c_str(), &after), 0);
  // The save replaces the file, so a different inode proves a write that the unchanged content
  // could not show.
  EXPECT_NE(before.st_ino, after.st_ino);
  ASSERT_TRUE(run(playback::clear_markers, "clear_markers", {{"id", "v"}}).ok());
  v = stored_item("v");
  EXPECT_TRUE(v["in_marker_secs"].is_null());
  EXPECT_TRUE(v["out_marker_secs"].is_null());

  for (auto [in, out] : {std::pair{1.5, 1.0}, {-0.2, 0.0}, {0.35, 0.35}}) {
    ASSERT_TRUE(run(playback::set_clip_volume, "set_clip_volume", {{"id", "a"}, {"vol", in}}).ok());
    // The map and the file must both hold the clamped value, not the one sent.
    EXPECT_EQ(st.clip_volumes->get().at("a"), out);
    EXPECT_EQ(stored_item("a")["volume_scale"], out);
  }

  ASSERT_TRUE(run(playback::set_loop_mode, "set_loop_mode", {{"id", "a"}, {"enabled", true}}).ok());
  ASSERT_TRUE(run(playback::set_loop_mode, "set_loop_mode", {{"id", "y"}, {"enabled", false}}).ok());
  EXPECT_EQ(st.kvq_audio->loop_overrides->get(), (std::map<std::string, bool>{{"a", true}}));
  // Switching loop off is recorded as a false entry instead of leaving the map empty, so an output
  // can tell "off" from "no override".
  EXPECT_EQ(st.kvq_video->loop_overrides->get(), (std::map<std::string, bool>{{"y", false}}));
  // The NDI map collects overrides for both kinds, while each kvq map gets those of its own kind.
  EXPECT_EQ(st.ndi->loop_overrides->get(), (std::map<std::string, bool>{{"a", true}, {"y", false}}));
  EXPECT_EQ(stored_item("a")["loop_mode"], true);
  // None of these commands sends a message: volume and loop reach the outputs through the shared
  // maps.
  EXPECT_EQ(queues(), json({{"ndi", json::array()}, {"kvq_video", json::array()}, {"kvq_audio", json::array()}}));
}

TEST_F(Live, UnknownIdsAreRefusedButTheVolumeMapStillHoldsTheId) {
  for (auto [name, body, args] :
       {std::tuple<const char*, vorn::TaskBody, json>{"set_in_marker", playback::set_in_marker, json{{"id", "x"}, {"secs", 1}}},
        {"set_out_marker", playback::set_out_marker, json{{"id", "x"}, {"secs", 1}}},
        {"clear_markers", playback::clear_markers, json{{"id", "x"}}},
        {"set_clip_volume", playback::set_clip_volume, json{{"id", "x"}, {"vol", 0.5}}},
        {"set_loop_mode", playback::set_loop_mode, json{{"id", "x"}, {"enabled", true}}}}) {
    auto r = run(body, name, args);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().plain(), "media not found") << name;
  }
  // The live volume is set before the id is looked up, so it stays although the command fails. The
  // loop override waits for the lookup, as the empty map on the next line shows.
  EXPECT_EQ(st.clip_volumes->get().at("x"), 0.5);
  EXPECT_TRUE(st.ndi->loop_overrides->get().empty());
  EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(Live, AFailedSaveKeepsTheChangeInMemoryAndTheNextSaveWritesIt) {
  // Creates the parent folder too, so the save gets as far as the file itself and fails there.
  fs::create_directories(state_file());  // a folder where the file goes
  auto r = run(playback::set_loop_mode, "set_loop_mode", {{"id", "v"}, {"enabled", true}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().plain(), "writing " + state_file().string());
  // The override is not rolled back when the save fails, so the clip plays as the user last asked.
  EXPECT_EQ(st.kvq_video->loop_overrides->get().at("v"), true);
  r = run(playback::set_clip_volume, "set_clip_volume", {{"id", "v"}, {"vol", 0.25}});
  ASSERT_FALSE(r.ok());
  // The lock is held by a temporary that ends with the statement, so the next line can take it
  // again.
  EXPECT_TRUE(st.library->blocking_lock()->media[0].loop_mode);
  EXPECT_EQ(st.library->blocking_lock()->media[0].volume_scale, 0.25);

  // Removes the data folder together with the folder that blocked the file, which makes room for
  // the next obstacle.
  fs::remove_all(state_file().parent_path());
  {
    // The braces close the stream, so the file is complete before the command runs.
    std::ofstream(state_file().parent_path()) << "x";  // a file where the folder goes
  }
  r = run(playback::set_in_marker, "set_in_marker", {{"id", "v"}, {"secs", 3}});
  ASSERT_FALSE(r.ok());
  // The save stops at making the folder, so the error names the folder and not the state file.
  EXPECT_EQ(r.error().plain(), "creating " + state_file().parent_path().string());

  fs::remove(state_file().parent_path());
  // The command is for "y", yet the save writes the whole library. All three changes to "v" from
  // the failed calls reach the disk with it, and the in marker of "v" is not cleared.
  ASSERT_TRUE(run(playback::clear_markers, "clear_markers", {{"id", "y"}}).ok());
  auto v = stored_item("v");
  EXPECT_EQ(v["loop_mode"], true);
  EXPECT_EQ(v["volume_scale"], 0.25);
  EXPECT_EQ(v["in_marker_secs"], 3.0);
}

}  // namespace
