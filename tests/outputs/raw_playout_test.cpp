// The raw playout on a real sender with the real decode thread on clips made by ffmpeg,
// kvq-probe receiving: the frame clock and the sound beside it, out points, commands in
// each phase, the prepared frames of a loop restart, a slow send thread, its log lines and
// level events.
#include <cstdlib>
#include <filesystem>
#include <future>

#include <fmt/format.h>

#include "kvq/proto.h"
#include "kvq/shm.h"
#include "outputs/raw_playout.h"
#include "output_fixture.h"
#include "raw_clips.h"
#include "support/log_capture.h"
#include "support/sanitizer_time.h"
#include "tests/kvq/ring_view.h"

using namespace outtest;

namespace {

constexpr uint32_t kRawW = 96, kRawH = 90;

struct Rig {
  EventLog events;
  std::shared_ptr<vorn::ClipVolumes> volumes = std::make_shared<vorn::ClipVolumes>();
  vorn::engine::SharedPreviewSlot preview = std::make_shared<vorn::engine::PreviewSlot>();
  Nv12Frame idle = black_nv12_frame(kRawW, kRawH);
  std::string name = unique_name("raw");
  vorn::kvq::KvqSender sender;
  vorn::Sender<KvqCommand> tx;
  vorn::Receiver<KvqCommand> rx;
  MonoClock::time_point base = MonoClock::now();
  std::unique_ptr<kvqtest::Child> probe_rx;

  Rig() : sender(make_sender(name)) {
    auto [t, r] = vorn::bounded_channel<KvqCommand>(8);
    tx = std::move(t);
    rx = std::move(r);
  }
  ~Rig() {
    probe_rx.reset();
    sender.stop_control();
  }
  static vorn::kvq::KvqSender make_sender(const std::string& name) {
    auto s = vorn::kvq::KvqSender::create(
        vorn::kvq::KvqSenderConfig{.name = name, .width = kRawW, .height = kRawH, .fec_n = 1});
    if (!s.ok()) std::abort();
    return s.value();
  }

  // A UDP receiver, validated before anything plays.
  void listen(double secs = 8.0) {
    probe_rx = probe({"recv", "--name", name, "--duration", fmt::format("{}", secs)});
    ASSERT_TRUE(probe_rx->wait_json("stream_info", 3s));
    const auto deadline = Clock::now() + 3s;
    while (sender.udp_receivers() < 1 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(sender.udp_receivers(), 1u);
  }

  ClipOutcome play(const ClipRun& run, std::vector<Nv12Frame> prepared = {}, RawPlayoutSeams seams = {}) {
    PlayoutContext ctx{.sender = sender,
                       .commands = rx,
                       .app = events.app(),
                       .volumes = volumes,
                       .preview = preview,
                       .width = kRawW,
                       .height = kRawH,
                       .time_base = base,
                       .idle_frame = idle};
    return kvq_play_clip(ctx, run, std::move(prepared), seams);
  }
  std::future<ClipOutcome> start(ClipRun run, std::vector<Nv12Frame> prepared = {}, RawPlayoutSeams seams = {}) {
    return std::async(std::launch::async, [this, run = std::move(run), prepared = std::move(prepared), seams]() mutable {
      return play(run, std::move(prepared), seams);
    });
  }
  void send(KvqCommand c) { ASSERT_TRUE(tx.try_send(std::move(c)) == vorn::SendStatus::Ok); }

  // What the receiver has printed so far, by type.
  std::vector<nlohmann::json> received(const std::string& type) {
    std::vector<nlohmann::json> out;
    if (!probe_rx) return out;
    for (auto& l : probe_rx->out_lines()) {
      auto j = kvqtest::Child::parse(l);
      if (!j.is_object()) continue;
      if (j.value("type", "") == "violation") ADD_FAILURE() << l;
      if (j.value("type", "") == type) out.push_back(std::move(j));
    }
    return out;
  }
  // The frames sent since `from` (pts at or after it), once the send thread is through.
  std::vector<nlohmann::json> frames_from(uint64_t from) {
    std::this_thread::sleep_for(150ms);
    std::vector<nlohmann::json> out;
    for (auto& f : received("frame"))
      if (f["pts"].get<uint64_t>() >= from) out.push_back(f);
    return out;
  }
};

std::optional<uint64_t> number_after(const std::vector<std::string>& lines, const std::string& prefix) {
  for (auto& l : lines) {
    auto at = l.find(prefix);
    if (at != std::string::npos) return std::stoull(l.substr(at + prefix.size()));
  }
  return std::nullopt;
}

std::string hash_of(const Nv12Frame& f) { return fmt::format("{:016x}", vorn::kvq::fnv1a64(f)); }

}  // namespace

TEST(RawPlayout, AWholeClipGoesOutOnTheFrameClockWithItsSoundAndLevels) {
  const auto& c = raw_clips();
  vorn::testing::LogCapture log({"vorn_ziru::kvq"});
  Rig rig;
  rig.listen();
  auto fut = rig.start(run_of(c.av));
  // The preview still is refreshed while the clip plays.
  ASSERT_TRUE(rig.events.wait("kvq-video-audio-level", 1, 3s));
  EXPECT_TRUE(rig.preview->read([](const auto& f) { return f.has_value(); }));
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  ClipOutcome o = fut.get();
  auto* ended = std::get_if<ClipOutcome::Ended>(&o.value);
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->last_frame.size(), vorn::engine::nv12_size(kRawW, kRawH));

  auto lines = log.lines();
  auto sent = number_after(lines, "[KVQ] video ended after ");
  ASSERT_TRUE(sent);
  EXPECT_NEAR(static_cast<double>(*sent), 90.0, 1.0);
  auto ts0 = number_after(lines, fmt::format("[KVQ] clip start: path='{}' ts_play_start=", c.av));
  ASSERT_TRUE(ts0);

  // Every picture of the clip, none black, frame k at ts_play_start + k x 33,333,333.
  auto frames = rig.frames_from(*ts0);
  ASSERT_EQ(frames.size(), *sent);
  for (size_t k = 0; k < frames.size(); ++k) {
    EXPECT_EQ(frames[k]["pts"].get<uint64_t>(), *ts0 + k * 33'333'333ull) << k;
    EXPECT_FALSE(frames[k]["black"].get<bool>()) << k;
  }
  EXPECT_EQ(frames.back()["fnv64"], hash_of(ended->last_frame));
  // The sound in whole chunks on the same clock, 3 s of it.
  auto audio = rig.received("audio");
  ASSERT_GE(audio.size(), 88u);
  for (size_t j = 0; j < audio.size(); ++j) {
    EXPECT_EQ(audio[j]["pts"].get<uint64_t>(), *ts0 + j * 33'333'333ull) << j;
    EXPECT_EQ(audio[j]["floats"], 3200);
  }

  auto levels = rig.events.named("kvq-video-audio-level");
  ASSERT_FALSE(levels.empty());
  for (auto& e : levels) EXPECT_GT(e.payload.get<double>(), 0.0);
  auto zeros = rig.events.named("kvq-audio-level");
  ASSERT_EQ(zeros.size(), 1u);
  EXPECT_EQ(zeros[0].payload.get<double>(), 0.0);
  EXPECT_GE(zeros[0].at, levels.back().at);
}

TEST(RawPlayout, OutPointsEndTheClipByFrameCount) {
  struct Limit {
    double start, end;
    uint64_t limit;  // frames after the first
  } limits[] = {{0.0, 0.0, 0}, {0.0, 1.0, 30}, {1.0, 0.5, 0}, {0.5, 1.5, 30}};
  for (auto& r : limits) EXPECT_EQ(out_point_frames(r.end, r.start, {30, 1}), r.limit) << r.start << " " << r.end;
  EXPECT_EQ(out_point_frames(1.0, 0.0, {30000, 1001}), 30u);
  EXPECT_EQ(out_point_frames(1e300, 0.0, {30, 1}), UINT64_MAX);
  EXPECT_EQ(out_point_frames(std::nan(""), 0.0, {30, 1}), 0u);

  const auto& c = raw_clips();
  struct Row {
    const char* what;
    std::string path;
    double start;
    double end;
    size_t frames;
    uint64_t interval;
  } rows[] = {
      // Nothing lies between the start and the out point: the clip ends before it starts.
      {"out at the start", c.av, 0.0, 0.0, 0, 33'333'333},
      {"out before the start", c.av, 1.0, 0.5, 0, 33'333'333},
      // The frames from the start up to the one before the out point.
      {"one second", c.av, 0.0, 1.0, 30, 33'333'333},
      {"half a second at 30000/1001", c.ntsc, 0.0, 0.5, 15, 33'366'666},
      {"half a second from 1.0", c.av, 1.0, 1.5, 15, 33'333'333},
  };
  Rig rig;
  rig.listen(15.0);
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    vorn::testing::LogCapture log({"vorn_ziru::kvq"});
    ClipOutcome o = rig.play(run_of(r.path, r.end, r.start));
    EXPECT_TRUE(o.is<ClipOutcome::Ended>());
    auto ts0 = number_after(log.lines(), "ts_play_start=");
    if (r.frames == 0) {
      EXPECT_FALSE(ts0);
      continue;
    }
    ASSERT_TRUE(ts0);
    // Ended by the count, not by the pictures running out.
    EXPECT_FALSE(number_after(log.lines(), "[KVQ] video ended after "));
    auto frames = rig.frames_from(*ts0);
    ASSERT_EQ(frames.size(), r.frames);
    for (size_t k = 0; k < frames.size(); ++k) EXPECT_EQ(frames[k]["pts"].get<uint64_t>(), *ts0 + k * r.interval);
  }
}

TEST(RawPlayout, SetEndMovesTheOutPointOnlyEarlierAndCutsAPacingSleepShort) {
  const auto& c = raw_clips();
  Rig rig;
  rig.listen(15.0);
  {
    SCOPED_TRACE("later than the first out point: the pictures still end there");
    vorn::testing::LogCapture log({"vorn_ziru::kvq"});
    auto fut = rig.start(run_of(c.av, 1.0));
    ASSERT_TRUE(rig.events.wait("kvq-video-audio-level", 1, 3s));
    rig.send(KvqCommand::SetEnd{2.0});
    ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
    EXPECT_TRUE(fut.get().is<ClipOutcome::Ended>());
    EXPECT_EQ(number_after(log.lines(), "[KVQ] video ended after "), 30u);
  }
  {
    SCOPED_TRACE("earlier: the frame count ends it");
    vorn::testing::LogCapture log({"vorn_ziru::kvq"});
    const size_t levels_before = rig.events.named("kvq-video-audio-level").size();
    auto fut = rig.start(run_of(c.av, 2.0));
    ASSERT_TRUE(rig.events.wait("kvq-video-audio-level", levels_before + 2, 3s));
    rig.send(KvqCommand::SetEnd{0.5});
    ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
    EXPECT_TRUE(fut.get().is<ClipOutcome::Ended>());
    auto ts0 = number_after(log.lines(), "ts_play_start=");
    ASSERT_TRUE(ts0);
    EXPECT_EQ(rig.frames_from(*ts0).size(), 15u);
  }
  {
    SCOPED_TRACE("during a one-second pacing sleep: the waiting frame goes out at once");
    vorn::testing::LogCapture log({"vorn_ziru::kvq"});
    auto fut = rig.start(run_of(c.av, std::nullopt, 0.0, vorn::engine::FrameRate{1, 1}));
    std::optional<uint64_t> ts0;
    for (auto until = Clock::now() + 3s; !ts0 && Clock::now() < until; std::this_thread::sleep_for(5ms))
      ts0 = number_after(log.lines(), "ts_play_start=");
    ASSERT_TRUE(ts0);
    std::this_thread::sleep_for(300ms);
    const auto sent_at = Clock::now();
    rig.send(KvqCommand::SetEnd{0.0});
    ASSERT_EQ(fut.wait_for(500ms), std::future_status::ready);
    EXPECT_LT(Clock::now() - sent_at, 200ms);
    EXPECT_TRUE(fut.get().is<ClipOutcome::Ended>());
    auto frames = rig.frames_from(*ts0);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1]["pts"].get<uint64_t>(), *ts0 + 1'000'000'000ull);  // still on the grid
    const uint64_t apart = frames[1]["first_rx_ns"].get<uint64_t>() - frames[0]["first_rx_ns"].get<uint64_t>();
    EXPECT_LT(apart, 700'000'000ull);
  }
}

// Each command in each phase of the clip: waiting for the first frame (the decoder held
// back), playing between frames, and inside a two-second pacing sleep (a 1/2 clock).
TEST(RawPlayout, CommandsInEveryPhase) {
  const auto& c = raw_clips();
  enum class Phase { FirstFrame, Playing, PacingSleep };
  struct Command {
    const char* what;
    std::function<std::optional<KvqCommand>()> make;  // none: the queue closes
    std::function<void(const ClipOutcome&, const Nv12Frame& idle)> check;
  };
  auto play_at = [&](const std::string& path, double start) {
    auto r = request("n", path);
    r.start_secs = start;
    return KvqCommand{KvqCommand::Play{r}};
  };
  const Command commands[] = {
      {"play another file", [&] { return play_at(c.video_only, 0.0); },
       [&](const ClipOutcome& o, const Nv12Frame&) {
         auto* p = std::get_if<ClipOutcome::Play>(&o.value);
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(p->request.path, c.video_only);
       }},
      {"play the same file from 0", [&] { return play_at(c.av, 0.0); },
       [](const ClipOutcome& o, const Nv12Frame&) {
         auto* r = std::get_if<ClipOutcome::Restart>(&o.value);
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->id, "n");
       }},
      {"play the same file from 1.5", [&] { return play_at(c.av, 1.5); },
       [](const ClipOutcome& o, const Nv12Frame&) {
         auto* p = std::get_if<ClipOutcome::Play>(&o.value);
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(p->request.start_secs, 1.5);
       }},
      {"set the out point to the start", [] { return KvqCommand{KvqCommand::SetEnd{0.0}}; },
       [](const ClipOutcome& o, const Nv12Frame&) { EXPECT_TRUE(o.is<ClipOutcome::Ended>()); }},
      {"pause", [] { return KvqCommand{KvqCommand::Pause{}}; }, nullptr},
      {"stop", [] { return KvqCommand{KvqCommand::Stop{}}; },
       [](const ClipOutcome& o, const Nv12Frame&) { EXPECT_TRUE(o.is<ClipOutcome::Stopped>()); }},
      {"reconfigure", [] { return KvqCommand{KvqCommand::Reconfigure{}}; },
       [](const ClipOutcome& o, const Nv12Frame&) { EXPECT_TRUE(o.is<ClipOutcome::Stopped>()); }},
      {"queue closed", [] { return std::optional<KvqCommand>{}; },
       [](const ClipOutcome& o, const Nv12Frame&) { EXPECT_TRUE(o.is<ClipOutcome::Stopped>()); }},
  };
  struct Run {
    std::unique_ptr<Rig> rig;
    std::future<ClipOutcome> outcome;
    const Command* command;
  };
  const auto busy = std::chrono::seconds(10) * static_cast<int>(test_support::kTimeScale);
  // One phase at a time, every command in it side by side: however long a busy machine
  // takes to set up the others, each command reaches its playout in the phase it is meant
  // for. The decoder held back waits long enough for all eight to be made and commanded; the
  // playing clips have sent some sound before the commands go out; the slow clock's clips
  // sleep two seconds after their first frame.
  for (const Phase phase : {Phase::FirstFrame, Phase::Playing, Phase::PacingSleep}) {
    const char* during = phase == Phase::FirstFrame ? "waiting for the first frame"
                         : phase == Phase::Playing  ? "playing"
                                                    : "in a pacing sleep";
    std::vector<Run> runs;
    for (const auto& cmd : commands) {
      auto rig = std::make_unique<Rig>();
      RawPlayoutSeams seams;
      std::optional<vorn::engine::FrameRate> rate;
      if (phase == Phase::FirstFrame) seams.decoder_delay = 1500ms * static_cast<int>(test_support::kTimeScale);
      if (phase == Phase::PacingSleep) rate = vorn::engine::FrameRate{1, 2};
      auto fut = rig->start(run_of(c.av, std::nullopt, 0.0, rate), {}, seams);
      runs.push_back({std::move(rig), std::move(fut), &cmd});
    }
    if (phase == Phase::Playing) {
      for (auto& r : runs) ASSERT_TRUE(r.rig->events.wait("kvq-video-audio-level", 2, busy));
    } else {
      std::this_thread::sleep_for(300ms);
    }
    for (auto& r : runs) {
      if (auto cmd = r.command->make()) r.rig->send(std::move(*cmd));
      else r.rig->tx = {};
    }
    for (auto& r : runs) {
      SCOPED_TRACE(fmt::format("{} while {}", r.command->what, during));
      const bool to_end = phase == Phase::FirstFrame &&
                          (std::string(r.command->what).starts_with("set") || std::string(r.command->what) == "pause");
      // Bounds on a hang only: eight playouts share the machine here.
      const auto patience = (to_end ? 6s : 3s) * static_cast<int>(test_support::kTimeScale);
      ASSERT_EQ(r.outcome.wait_for(patience), std::future_status::ready);
      ClipOutcome o = r.outcome.get();
      if (r.command->check) {
        r.command->check(o, r.rig->idle);
      } else {
        auto* p = std::get_if<ClipOutcome::Paused>(&o.value);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->frame.size(), vorn::engine::nv12_size(kRawW, kRawH));
        // Paused before the first frame: held on that frame once it comes, never on black.
        EXPECT_NE(p->frame, r.rig->idle);
      }
      // Every way out says the sound has stopped.
      EXPECT_TRUE(r.rig->events.wait("kvq-audio-level", 1, busy));
    }
  }
}

TEST(RawPlayout, TheQueueBeforeTheStart) {
  const auto& c = raw_clips();
  {
    SCOPED_TRACE("three plays: the newest, and the clip never starts");
    Rig rig;
    for (const char* id : {"a", "b", "c"}) rig.send(KvqCommand::Play{request(id, c.video_only)});
    ClipOutcome o = rig.play(run_of(c.av));
    auto* p = std::get_if<ClipOutcome::Play>(&o.value);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->request.id, "c");
    EXPECT_TRUE(rig.events.all().empty());
    EXPECT_TRUE(rig.preview->read([](const auto& f) { return !f.has_value(); }));
  }
  {
    SCOPED_TRACE("the same file from 0 last: a restart");
    Rig rig;
    rig.send(KvqCommand::Play{request("a", c.video_only)});
    rig.send(KvqCommand::Play{request("b", c.av)});
    EXPECT_TRUE(rig.play(run_of(c.av)).is<ClipOutcome::Restart>());
  }
  {
    SCOPED_TRACE("a stop waiting: stopped at once");
    Rig rig;
    rig.send(KvqCommand::Play{request("a", c.video_only)});
    rig.send(KvqCommand::Stop{});
    EXPECT_TRUE(rig.play(run_of(c.av)).is<ClipOutcome::Stopped>());
    EXPECT_TRUE(rig.events.all().empty());
  }
  {
    SCOPED_TRACE("an out point waiting is the clip's: it ends there, not at the end of the file");
    Rig rig;
    rig.listen();
    rig.send(KvqCommand::SetEnd{0.5});
    vorn::testing::LogCapture log({"vorn_ziru::kvq"});
    EXPECT_TRUE(rig.play(run_of(c.video_only)).is<ClipOutcome::Ended>());
    EXPECT_FALSE(number_after(log.lines(), "[KVQ] video ended after "));
    size_t pictures = 0;
    for (auto& f : rig.frames_from(0)) pictures += !f["black"].get<bool>();
    EXPECT_EQ(pictures, 15u);
  }
  {
    SCOPED_TRACE("a pause waiting, a newer play behind it: the play is handed over, the pause stays for it");
    Rig rig;
    rig.send(KvqCommand::Play{request("b", c.video_only)});
    rig.send(KvqCommand::Pause{});
    ClipOutcome o = rig.play(run_of(c.av));
    ASSERT_TRUE(o.is<ClipOutcome::Play>());
    auto left = rig.rx.try_recv();
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->is<KvqCommand::Pause>());
  }
  {
    SCOPED_TRACE("a pause waiting: the clip is paused on its first picture, nothing sent");
    Rig rig;
    rig.listen();
    rig.send(KvqCommand::Pause{});
    ClipOutcome o = rig.play(run_of(c.video_only));
    auto* paused = std::get_if<ClipOutcome::Paused>(&o.value);
    ASSERT_NE(paused, nullptr);
    ASSERT_EQ(paused->frame.size(), rig.idle.size());
    EXPECT_NE(paused->frame, rig.idle);
    size_t pictures = 0;
    for (auto& f : rig.frames_from(0)) pictures += !f["black"].get<bool>();
    EXPECT_EQ(pictures, 0u);
  }
}

// While a slow decoder opens its file, the prepared pictures go out one a tick; after them
// (or without any) UDP receivers get nothing, not black, until the clip's first picture:
// a raw black frame would hold the wire ahead of it. The ring only beats meanwhile.
TEST(RawPlayout, PreparedFramesBridgeASlowDecoderThenOnlyTheRingBeats) {
  const auto& c = raw_clips();
  std::vector<Nv12Frame> greys;
  for (uint8_t y : {40, 60, 80, 100, 120}) greys.push_back(grey_frame(kRawW, kRawH, y));
  for (const auto& prepared : {greys, std::vector<Nv12Frame>{}}) {
    SCOPED_TRACE(fmt::format("{} prepared pictures", prepared.size()));
    Rig rig;
    rig.listen();
    kvqtest::RingView ring(vorn::kvq::shm_region_name(rig.name));
    ASSERT_TRUE(ring.ok());
    std::atomic<bool> watching{true};
    std::vector<Clock::time_point> beats;  // ring writes without a new frame
    std::thread watcher([&] {
      uint32_t frames = ring.u32(32);
      uint64_t last = ring.u64(40);
      while (watching) {
        const uint32_t f = ring.u32(32);
        const uint64_t w = ring.u64(40);
        if (w != last && f == frames) beats.push_back(Clock::now());
        frames = f;
        last = w;
        std::this_thread::sleep_for(2ms);
      }
    });
    auto t0 = Clock::now();
    ClipOutcome o = rig.play(run_of(c.video_only, 0.5, 0.0, vorn::engine::FrameRate{30, 1}), prepared,
                             RawPlayoutSeams{.decoder_delay = 400ms});
    watching = false;
    watcher.join();
    EXPECT_TRUE(o.is<ClipOutcome::Ended>());

    auto frames = rig.frames_from(0);
    // The prepared ones on their ticks, 33 ms apart, then the clip's own frames up to its
    // out point, none black.
    ASSERT_EQ(frames.size(), prepared.size() + 15u);
    for (size_t i = 0; i < prepared.size(); ++i) {
      EXPECT_EQ(frames[i]["fnv64"], hash_of(prepared[i])) << i;
      if (i > 0) {
        const double gap = static_cast<double>(frames[i]["pts"].get<uint64_t>() - frames[i - 1]["pts"].get<uint64_t>());
        // A late tick delays the later ones; none comes early.
        EXPECT_GE(gap / 1e6, 30.0) << i;
        EXPECT_LE(gap / 1e6, 60.0) << i;
      }
    }
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_FALSE(frames[i]["black"].get<bool>()) << i;
    // The clip came after the decoder's delay, the receiver holding what it had until then.
    if (!prepared.empty()) {
      const auto& last_prepared = frames[prepared.size() - 1];
      const auto& first_picture = frames[prepared.size()];
      EXPECT_GE(static_cast<double>(first_picture["pts"].get<uint64_t>() - last_prepared["pts"].get<uint64_t>()) / 1e6,
                100.0);
    }
    // The ring beat once a tick while the decoder was held back (~400 ms: about seven
    // ticks, the prepared pictures taking the first five).
    const auto from = prepared.empty() ? 60ms : 180ms;
    size_t beats_before_clip = 0;
    for (auto b : beats) beats_before_clip += b - t0 < 390ms && b - t0 > from;
    EXPECT_GE(beats_before_clip, 3u);
    EXPECT_LE(beats_before_clip, 12u);
  }
}

TEST(RawPlayout, ASlowSendThreadDropsFramesButNotTheClockOrTheSound) {
  const auto& c = raw_clips();
  vorn::testing::LogCapture log({"vorn_ziru::kvq"});
  Rig rig;
  rig.listen();
  const auto t0 = Clock::now();
  ClipOutcome o = rig.play(run_of(c.av, 1.0), {}, RawPlayoutSeams{.send_delay = 120ms});
  EXPECT_TRUE(o.is<ClipOutcome::Ended>());
  // The clip took its own time, not the sender's (thirty frames at 120 ms would be 3.6 s);
  // an instrumented build starts and stops its threads more slowly.
  EXPECT_LT(Clock::now() - t0, test_support::kTimeScale > 1 ? 2400ms : 1600ms);
  auto ts0 = number_after(log.lines(), "ts_play_start=");
  ASSERT_TRUE(ts0);
  std::this_thread::sleep_for(300ms);  // the two queued frames still go out
  auto frames = rig.frames_from(*ts0);
  EXPECT_GE(frames.size(), 5u);
  EXPECT_LE(frames.size(), 15u);
  for (auto& f : frames) EXPECT_EQ((f["pts"].get<uint64_t>() - *ts0) % 33'333'333ull, 0u) << f.dump();
  // Sound for the whole second, every chunk, each sent near its place on the clock.
  auto audio = rig.received("audio");
  ASSERT_GE(audio.size(), 30u);
  const uint64_t first_rx = audio[0]["first_rx_ns"].get<uint64_t>();
  for (size_t j = 0; j < audio.size(); ++j) {
    EXPECT_EQ(audio[j]["pts"].get<uint64_t>(), *ts0 + j * 33'333'333ull) << j;
    const double ahead_ms =
        (static_cast<double>(j) * 33.333 - static_cast<double>(audio[j]["first_rx_ns"].get<uint64_t>() - first_rx) / 1e6);
    EXPECT_LT(std::abs(ahead_ms), 70.0) << j;
  }
}

TEST(RawPlayout, FilesWithoutPicturesAndWithoutSound) {
  const auto& c = raw_clips();
  {
    Rig rig;
    auto fut = rig.start(run_of(c.audio_only));
    ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
    auto o = fut.get();
    auto* e = std::get_if<ClipOutcome::Error>(&o.value);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->message, "no frames decoded from '" + c.audio_only + "'");
    EXPECT_EQ(rig.events.named("kvq-audio-level").size(), 1u);
  }
  {
    Rig rig;
    rig.listen();
    auto fut = rig.start(run_of(c.video_only));
    ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
    EXPECT_TRUE(fut.get().is<ClipOutcome::Ended>());
    EXPECT_TRUE(rig.events.named("kvq-video-audio-level").empty());
    // The clip's pictures alone: no black goes out while the decoder opens the file.
    size_t pictures = 0;
    for (auto& f : rig.frames_from(0)) pictures += !f["black"].get<bool>();
    EXPECT_EQ(pictures, 30u);
    EXPECT_TRUE(rig.received("audio").empty());
  }
}

// The raw playout as the video output runs it: the program's own playout table, a probe on
// the stream.
struct OutputRig {
  EventLog events;
  std::shared_ptr<vorn::ClipVolumes> volumes = std::make_shared<vorn::ClipVolumes>();
  std::string name = unique_name("raw-output");
  std::shared_ptr<KvqOutputHandle> h =
      create_kvq_sender(KvqOutputSpec{.name = name, .width = kRawW, .height = kRawH, .fec_n = 1}, events.app(), volumes);
  std::unique_ptr<kvqtest::Child> rx = probe({"recv", "--name", name, "--duration", "8"});

  ~OutputRig() { close_output(h, volumes); }
  bool listening() { return rx->wait_json("stream_info", 3s) && wait_receivers(*h, 1); }
  void send(KvqCommand c) { send_kvq_command_blocking(*h, std::move(c)); }
  // The frames the probe has printed, leaving out the first `skip`.
  std::vector<nlohmann::json> frames_after(size_t skip) {
    std::vector<nlohmann::json> out;
    for (auto& l : rx->out_lines()) {
      auto j = kvqtest::Child::parse(l);
      if (j.is_object() && j.value("type", "") == "violation") ADD_FAILURE() << l;
      if (j.is_object() && j.value("type", "") == "frame") out.push_back(j);
    }
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(skip, out.size())));
    return out;
  }
};

TEST(RawPlayoutOnTheOutput, AClipEndsOnBlackAndALoopGoesRoundOnTheFrameGrid) {
  const auto& c = raw_clips();
  OutputRig o;
  ASSERT_TRUE(o.listening());
  auto& events = o.events;
  auto& h = o.h;
  auto frames_after = [&](size_t skip) { return o.frames_after(skip); };

  // Half a second of the clip, its end reported with its id, then black again.
  PlayRequest once = request("once", c.video_only);
  once.end_secs = 0.5;
  send_kvq_command_blocking(*h, KvqCommand::Play{once});
  ASSERT_TRUE(events.wait("kvq-clip-ended", 1, 3s));
  EXPECT_EQ(events.named("kvq-clip-ended")[0].payload, "once");
  std::this_thread::sleep_for(150ms);
  auto first = frames_after(0);
  std::vector<std::string> clip;  // the hashes of the clip's pictures, in order
  size_t i = 0;
  while (i < first.size() && first[i]["black"].get<bool>()) ++i;  // the idle picture before
  for (; i < first.size() && !first[i]["black"].get<bool>(); ++i) clip.push_back(first[i]["fnv64"]);
  ASSERT_EQ(clip.size(), 15u);
  ASSERT_LT(i, first.size()) << "no black after the clip";
  const size_t seen = first.size();

  // Looping: the pass after the last picture opens on the picture at the in point, on the
  // next slot of the same frame grid.
  PlayRequest looped = once;
  looped.id = "looped";
  looped.loop_enabled = true;
  send_kvq_command_blocking(*h, KvqCommand::Play{looped});
  std::vector<nlohmann::json> loop_frames;
  for (auto until = Clock::now() + 3s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    loop_frames = frames_after(seen);
    size_t last_at = 0;
    while (last_at < loop_frames.size() && loop_frames[last_at]["fnv64"] != clip.back()) ++last_at;
    if (last_at + 3 < loop_frames.size()) break;
  }
  // The preview holds a picture while the clip plays and is emptied by the stop.
  EXPECT_TRUE(h->preview->read([](const auto& p) { return p.has_value(); }));
  send_kvq_command_blocking(*h, KvqCommand::Stop{});
  // Black ticks while the first run's decoder opens the file.
  while (!loop_frames.empty() && loop_frames.front()["black"].get<bool>()) loop_frames.erase(loop_frames.begin());
  size_t k = 0;
  while (k < loop_frames.size() && loop_frames[k]["fnv64"] != clip.back()) ++k;
  ASSERT_LT(k + 1, loop_frames.size()) << "the loop did not come round";
  for (size_t j = 0; j + 1 < clip.size() && j < k; ++j) EXPECT_EQ(loop_frames[j]["fnv64"], clip[j]) << j;
  EXPECT_EQ(loop_frames[k + 1]["fnv64"], clip.front());
  EXPECT_EQ(loop_frames[k + 1]["pts"].get<uint64_t>() - loop_frames[k]["pts"].get<uint64_t>(), 33'333'333u);
  EXPECT_EQ(events.named("kvq-clip-ended").size(), 1u);

  // The first clip's end, then the stop's, the playout's and the output's (a loop that goes
  // round ends no run): the preview is emptied after the last.
  ASSERT_TRUE(events.wait("kvq-audio-level", 3, 2s));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(h->preview->read([](const auto& p) { return !p.has_value(); }));
}

TEST(RawPlayoutOnTheOutput, APauseHoldsTheCurrentPictureOnTheStream) {
  const auto& c = raw_clips();
  OutputRig o;
  ASSERT_TRUE(o.listening());
  o.send(KvqCommand::Play{request("p", c.av)});
  ASSERT_TRUE(o.events.wait("kvq-video-audio-level", 5, 3s));
  o.send(KvqCommand::Pause{});
  ASSERT_TRUE(o.events.wait("kvq-audio-level", 2, 2s));
  std::this_thread::sleep_for(100ms);  // the clip's last pictures have been printed
  const size_t before = o.frames_after(0).size();
  std::this_thread::sleep_for(400ms);
  auto held = o.frames_after(before);
  o.send(KvqCommand::Stop{});
  // One picture, again every ~33 ms; the clip-ended event never comes.
  ASSERT_GE(held.size(), 9u);
  ASSERT_LE(held.size(), 15u);
  for (size_t i = 1; i < held.size(); ++i) {
    EXPECT_EQ(held[i]["fnv64"], held[0]["fnv64"]) << i;
    EXPECT_FALSE(held[i]["black"].get<bool>());
    const double gap_ms =
        static_cast<double>(held[i]["first_rx_ns"].get<uint64_t>() - held[i - 1]["first_rx_ns"].get<uint64_t>()) / 1e6;
    EXPECT_NEAR(gap_ms, 33.0, 20.0) << i;
  }
  EXPECT_TRUE(o.events.named("kvq-clip-ended").empty());
}

TEST(RawPlayoutOnTheOutput, AFileWithoutPicturesIsReportedAndEnds) {
  const auto& c = raw_clips();
  vorn::testing::LogCapture log({"vorn_ziru::kvq"});
  OutputRig o;
  o.send(KvqCommand::Play{request("sound", c.audio_only)});
  ASSERT_TRUE(o.events.wait("kvq-clip-ended", 1, 3s));
  auto all = o.events.all();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].name, "kvq-audio-level");
  EXPECT_EQ(all[0].payload, 0.0);
  EXPECT_EQ(all.back().payload, "sound");
  const std::string line =
      fmt::format("ERROR [KVQ] error for '{}': no frames decoded from '{}'", c.audio_only, c.audio_only);
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end());
}

// A file that fails while it plays: cut short under a clip, or deleted under a looping one
// (the run that has it open plays on; the next cannot open it). The clip ends with the
// operator's notice, once, the stream goes to black, and the next clip plays.
TEST(RawPlayoutOnTheOutput, AFileThatFailsWhileItPlaysEndsItsClipWithANotice) {
  namespace fs = std::filesystem;
  const auto& c = raw_clips();
  struct Case {
    std::string name;
    bool loop;
    std::function<void(const std::string&)> spoil;
    std::string why;
  };
  const Case cases[] = {
      {"cut", false, [](const std::string& p) { fs::resize_file(p, fs::file_size(p) / 3); },
       "Invalid data found when processing input"},
      {"deleted", true, [](const std::string& p) { fs::remove(p); }, "No such file or directory"},
  };
  OutputRig o;
  vorn::testing::TempDir dir;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = (dir.path() / (k.name + ".mp4")).string();
    fs::copy_file(c.av, path);
    const size_t ended_before = o.events.named("kvq-clip-ended").size();
    PlayRequest r = request(k.name, path);
    r.loop_enabled = k.loop;
    if (k.loop) r.end_secs = 0.5;
    o.send(KvqCommand::Play{r});
    ASSERT_TRUE(o.events.wait("kvq-video-audio-level", 5, 3s));
    k.spoil(path);
    ASSERT_TRUE(o.events.wait("kvq-clip-ended", ended_before + 1, 5s));
    EXPECT_EQ(o.events.named("kvq-clip-ended").back().payload, k.name);
    std::this_thread::sleep_for(300ms);  // no second notice, no restart
    const auto notices = o.events.named("vorn-notify");
    ASSERT_EQ(notices.size(), static_cast<size_t>(&k - cases + 1));
    EXPECT_EQ(notices.back().payload, (nlohmann::json{{"source", "Media"},
                                                      {"severity", "error"},
                                                      {"message", "Cannot play " + path + ": " + k.why}}));
    EXPECT_EQ(o.events.named("kvq-clip-ended").size(), ended_before + 1);
    auto frames = o.frames_after(0);
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.back()["black"].get<bool>());
  }
  // The next clip plays to its end.
  const size_t ended_before = o.events.named("kvq-clip-ended").size();
  o.send(KvqCommand::Play{request("next", c.video_only)});
  ASSERT_TRUE(o.events.wait("kvq-clip-ended", ended_before + 1, 5s));
  EXPECT_EQ(o.events.named("kvq-clip-ended").back().payload, "next");
  EXPECT_EQ(o.events.named("vorn-notify").size(), 2u);
}

// A Pause or an out point sent right behind the fire: the output acts on it for the clip
// that fire starts, whether the collapse, the playout's first look at its queue or the
// starting playout meets it.
TEST(RawPlayoutOnTheOutput, AnOutPointOrAPauseRightBehindTheFireIsKept) {
  const auto& c = raw_clips();
  OutputRig o;
  ASSERT_TRUE(o.listening());

  PlayRequest cut = request("cut", c.video_only);
  o.send(KvqCommand::Play{cut});
  o.send(KvqCommand::SetEnd{0.5});
  ASSERT_TRUE(o.events.wait("kvq-clip-ended", 1, 3s));
  ASSERT_TRUE(o.events.wait("kvq-audio-level", 1, 2s));
  std::this_thread::sleep_for(150ms);  // the last pictures have been printed
  std::vector<nlohmann::json> pictures;
  for (auto& f : o.frames_after(0))
    if (!f["black"].get<bool>()) pictures.push_back(f);
  ASSERT_EQ(pictures.size(), 15u);
  for (size_t i = 1; i < pictures.size(); ++i)
    EXPECT_EQ(pictures[i]["pts"].get<uint64_t>() - pictures[i - 1]["pts"].get<uint64_t>(), 33'333'333u) << i;
  const std::string first_picture = pictures.front()["fnv64"];
  const size_t seen = o.frames_after(0).size();

  // Held on that same first picture: repeated, never followed by a second one.
  const size_t levels = o.events.named("kvq-audio-level").size();
  o.send(KvqCommand::Play{request("paused", c.video_only)});
  o.send(KvqCommand::Pause{});
  ASSERT_TRUE(o.events.wait("kvq-audio-level", levels + 2, 3s));
  std::vector<nlohmann::json> held;
  for (auto until = Clock::now() + 3s; Clock::now() < until && held.size() < 8; std::this_thread::sleep_for(20ms)) {
    held.clear();
    for (auto& f : o.frames_after(seen))
      if (!f["black"].get<bool>()) held.push_back(f);
  }
  o.send(KvqCommand::Stop{});
  ASSERT_GE(held.size(), 8u);
  for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i]["fnv64"], first_picture) << i;
  EXPECT_EQ(o.events.named("kvq-clip-ended").size(), 1u);
}
