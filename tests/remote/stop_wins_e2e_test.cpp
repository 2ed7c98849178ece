// A stop right behind a fire, in the real program on its own kvq audio output, whose sends
// take longer than its tick (packets spaced 4 ms apart to a receiver that listens): the
// output is busy sending when both commands arrive, and every round still ends in silence.
#include <gtest/gtest.h>

#include <cstdlib>

#include "program_fixture.h"
#include "support/media_item.h"

using namespace vorn;
using namespace vorn::remote::test;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kBed = "5a000000-0000-4000-8000-0000000000b1";

struct SlowAudioRig {
  TempDir media;
  Program p;
  std::optional<Host> receiver;

  bool start() {
    const std::string bed = (media.path() / "bed.wav").string();
    const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i "
                             "'aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=48000:d=3' '" + bed + "'";
    if (std::system(make.c_str()) != 0) return false;
    State st;
    st.media = {vorn::testing::media_item(kBed).name("Bed").kind(MediaKind::local_audio).local_path(bed).duration_secs(3.0)};
    p.write_library(st);
    p.env["VORN_TESTHOST_KVQ_PACING_US"] = "4000";
    if (!p.start()) return false;
    const auto status = p.call("get_settings");
    const std::string name = status["ok"].value("announce_name", "") + " Audio";
    receiver.emplace(HostOptions{.program = vorn::testing::tool_path("kvq-probe"),
                                 .args = {"recv", "--name", name, "--keepalive-ms", "500", "--duration", "100"}});
    if (!receiver->start()) return false;
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (p.call("get_output_status")["ok"].value("kvq_audio_receivers", 0) >= 1) return true;
    }
    return false;
  }
  // Silence once the round has settled (the stop taken after the tick under way): no level
  // above zero for a few ticks. The call's reply follows every event printed before it.
  // A busy machine may still be sending the tick that was under way for a while, so the
  // quiet ticks are asked for soon after, not at once: a start that won over its stop keeps
  // the 3 s bed sounding, with a level every tick, well past that.
  bool silent_after_round() {
    std::this_thread::sleep_for(100ms);
    p.call("get_output_status");
    for (const auto until = Clock::now() + 1500ms; Clock::now() < until;) {
      p.host->forget_events("kvq-audio-level");
      auto loud = p.host->wait_for(
          [](const Json& l) { return l.value("event", "") == "kvq-audio-level" && l["payload"].get<double>() > 0.0; },
          150ms);
      if (!loud) return true;
    }
    return false;
  }
};

}  // namespace

TEST(StopWinsEndToEnd, EveryRemoteStartFollowedAtOnceByAStopEndsInSilence) {
  SlowAudioRig r;
  ASSERT_TRUE(r.start());
  // The rig works: a start on its own is heard.
  ASSERT_EQ(get("/start/" + kBed)->status, 200);
  ASSERT_TRUE(r.p.host->wait_for(
      [](const Json& l) { return l.value("event", "") == "kvq-audio-level" && l["payload"].get<double>() > 0.1; }, 3s));
  ASSERT_EQ(get("/stop")->status, 200);
  ASSERT_TRUE(r.silent_after_round());

  int loud_rounds = 0;
  for (int round = 0; round < 100; ++round) {
    auto start = get("/start/" + kBed);
    auto stop = get("/stop");
    ASSERT_TRUE(start && stop && start->status == 200 && stop->status == 200) << round;
    if (!r.silent_after_round()) ++loud_rounds;
  }
  EXPECT_EQ(loud_rounds, 0);
}

TEST(StopWinsEndToEnd, EveryConsoleFireFollowedAtOnceByStopAudioEndsInSilence) {
  SlowAudioRig r;
  ASSERT_TRUE(r.start());
  int loud_rounds = 0;
  for (int round = 0; round < 100; ++round) {
    const int fire = r.p.host->send("play_to_ndi", {{"id", kBed}, {"force", true}});
    const int stop = r.p.host->send("stop_audio");
    ASSERT_TRUE(r.p.host->wait_for([fire](const Json& j) { return j.contains("id") && j["id"] == fire; }, 5s));
    ASSERT_TRUE(r.p.host->wait_for([stop](const Json& j) { return j.contains("id") && j["id"] == stop; }, 5s));
    if (!r.silent_after_round()) ++loud_rounds;
  }
  EXPECT_EQ(loud_rounds, 0);
}
