// The raw playout on a real sender with the real decode thread on clips made by ffmpeg:
// outcomes of the clip's own end, its out point and commands in each phase, its log lines
// and level events.
#include <cstdlib>
#include <future>

#include <fmt/format.h>

#include "outputs/raw_playout.h"
#include "output_fixture.h"
#include "support/log_capture.h"
#include "support/testhost.h"

using namespace outtest;

namespace {

constexpr uint32_t kW = 96, kH = 90;

struct Clips {
  vorn::testing::TempDir dir;
  std::string av, ntsc, video_only, audio_only;
};

void ffmpeg(const std::string& args, const std::string& out) {
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y " + args + " '" + out + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

Clips& clips() {
  static Clips* c = [] {
    auto* c = new Clips;
    const std::string d = c->dir.path().string();
    c->av = d + "/av.mp4";
    c->ntsc = d + "/ntsc.mp4";
    c->video_only = d + "/video.mp4";
    c->audio_only = d + "/audio.m4a";
    ffmpeg("-f lavfi -i testsrc2=size=320x180:rate=30 -f lavfi -i sine=f=440:sample_rate=48000 -t 3 -pix_fmt yuv420p",
           c->av);
    ffmpeg("-f lavfi -i testsrc2=size=320x180:rate=30000/1001 -t 1 -pix_fmt yuv420p", c->ntsc);
    ffmpeg("-f lavfi -i testsrc2=size=320x180:rate=30 -t 1 -pix_fmt yuv420p", c->video_only);
    ffmpeg("-f lavfi -i sine=f=440:sample_rate=48000 -t 1", c->audio_only);
    return c;
  }();
  return *c;
}

struct Rig {
  EventLog events;
  std::shared_ptr<vorn::ClipVolumes> volumes = std::make_shared<vorn::ClipVolumes>();
  vorn::engine::SharedPreviewSlot preview = std::make_shared<vorn::engine::PreviewSlot>();
  Nv12Frame idle = black_nv12_frame(kW, kH);
  vorn::kvq::KvqSender sender;
  vorn::Sender<KvqCommand> tx;
  vorn::Receiver<KvqCommand> rx;
  MonoClock::time_point base = MonoClock::now();

  Rig() : sender(make_sender()) {
    auto [t, r] = vorn::bounded_channel<KvqCommand>(8);
    tx = std::move(t);
    rx = std::move(r);
  }
  ~Rig() { sender.stop_control(); }
  static vorn::kvq::KvqSender make_sender() {
    auto s = vorn::kvq::KvqSender::create(
        vorn::kvq::KvqSenderConfig{.name = unique_name("raw"), .width = kW, .height = kH, .fec_n = 1});
    if (!s.ok()) std::abort();
    return s.value();
  }

  std::future<ClipOutcome> start(ClipRun run, std::vector<Nv12Frame> prepared = {}, RawPlayoutSeams seams = {}) {
    return std::async(std::launch::async, [this, run = std::move(run), prepared = std::move(prepared), seams]() mutable {
      PlayoutContext ctx{.sender = sender,
                         .commands = rx,
                         .app = events.app(),
                         .volumes = volumes,
                         .preview = preview,
                         .width = kW,
                         .height = kH,
                         .time_base = base,
                         .idle_frame = idle};
      return kvq_play_clip(ctx, run, std::move(prepared), seams);
    });
  }
  void send(KvqCommand c) { ASSERT_TRUE(tx.try_send(std::move(c)) == vorn::SendStatus::Ok); }
};

ClipRun run_of(const std::string& path, std::optional<double> end = std::nullopt, double start = 0.0) {
  return ClipRun{.path = path, .id = "clip", .end_secs = end, .start_secs = start, .frame_rate = std::nullopt};
}

std::optional<uint64_t> number_after(const std::vector<std::string>& lines, const std::string& prefix) {
  for (auto& l : lines) {
    auto at = l.find(prefix);
    if (at != std::string::npos) return std::stoull(l.substr(at + prefix.size()));
  }
  return std::nullopt;
}

}  // namespace

TEST(RawPlayout, AWholeClipEndsWithItsFramesLevelsAndLastPicture) {
  auto& c = clips();
  vorn::testing::LogCapture log({"vorn_ziru::kvq"});
  Rig rig;
  auto fut = rig.start(run_of(c.av));
  // The preview still is refreshed while the clip plays.
  ASSERT_TRUE(rig.events.wait("kvq-video-audio-level", 1, 3s));
  EXPECT_TRUE(rig.preview->read([](const auto& f) { return f.has_value(); }));
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  ClipOutcome o = fut.get();
  auto* ended = std::get_if<ClipOutcome::Ended>(&o.value);
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->last_frame.size(), vorn::engine::nv12_size(kW, kH));

  auto lines = log.lines();
  auto frames = number_after(lines, "[KVQ] video ended after ");
  ASSERT_TRUE(frames);
  EXPECT_NEAR(static_cast<double>(*frames), 90.0, 1.0);
  EXPECT_TRUE(number_after(lines, fmt::format("[KVQ] clip start: path='{}' ts_play_start=", c.av)));

  auto levels = rig.events.named("kvq-video-audio-level");
  ASSERT_FALSE(levels.empty());
  for (auto& e : levels) EXPECT_GT(e.payload.get<double>(), 0.0);
  auto zeros = rig.events.named("kvq-audio-level");
  ASSERT_EQ(zeros.size(), 1u);
  EXPECT_EQ(zeros[0].payload.get<double>(), 0.0);
  EXPECT_GE(zeros[0].at, levels.back().at);
}

TEST(RawPlayout, OutPointsEndTheClipByFrameCount) {
  struct Row {
    double start, end;
    uint64_t limit;  // frames after the first
  } rows[] = {{0.0, 0.0, 0}, {0.0, 1.0, 30}, {1.0, 0.5, 0}, {0.5, 1.5, 30}};
  for (auto& r : rows) EXPECT_EQ(out_point_frames(r.end, r.start, {30, 1}), r.limit) << r.start << " " << r.end;
  EXPECT_EQ(out_point_frames(1.0, 0.0, {30000, 1001}), 30u);
  EXPECT_EQ(out_point_frames(1e300, 0.0, {30, 1}), UINT64_MAX);
  EXPECT_EQ(out_point_frames(std::nan(""), 0.0, {30, 1}), 0u);

  // An out point half a second in ends the 3 s clip by the frame count.
  auto& c = clips();
  Rig rig;
  auto t0 = Clock::now();
  auto fut = rig.start(run_of(c.av, 0.5));
  ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(fut.get().is<ClipOutcome::Ended>());
  EXPECT_LT(Clock::now() - t0, 1500ms);
}

TEST(RawPlayout, CommandsWhileTheClipPlays) {
  auto& c = clips();
  struct Row {
    const char* what;
    std::function<KvqCommand()> cmd;
    std::function<void(const ClipOutcome&)> check;
  } rows[] = {
      {"stop", [] { return KvqCommand{KvqCommand::Stop{}}; },
       [](const ClipOutcome& o) { EXPECT_TRUE(o.is<ClipOutcome::Stopped>()); }},
      {"reconfigure", [] { return KvqCommand{KvqCommand::Reconfigure{}}; },
       [](const ClipOutcome& o) { EXPECT_TRUE(o.is<ClipOutcome::Stopped>()); }},
      {"pause",
       [] { return KvqCommand{KvqCommand::Pause{}}; },
       [](const ClipOutcome& o) {
         auto* p = std::get_if<ClipOutcome::Paused>(&o.value);
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(p->frame.size(), vorn::engine::nv12_size(kW, kH));
       }},
      {"same file from 0", [&] {
         auto r = request("n", c.av);
         r.start_secs = 0.0;
         return KvqCommand{KvqCommand::Play{r}};
       },
       [](const ClipOutcome& o) {
         auto* r = std::get_if<ClipOutcome::Restart>(&o.value);
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->id, "n");
       }},
      {"same file from 1.5", [&] {
         auto r = request("n", c.av);
         r.start_secs = 1.5;
         return KvqCommand{KvqCommand::Play{r}};
       },
       [](const ClipOutcome& o) {
         auto* p = std::get_if<ClipOutcome::Play>(&o.value);
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(p->request.start_secs, 1.5);
       }},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    Rig rig;
    auto fut = rig.start(run_of(c.av));
    ASSERT_TRUE(rig.events.wait("kvq-video-audio-level", 1, 3s));
    rig.send(row.cmd());
    ASSERT_EQ(fut.wait_for(1s), std::future_status::ready);
    row.check(fut.get());
    ASSERT_TRUE(rig.events.wait("kvq-audio-level", 1, 1s));
  }
}

TEST(RawPlayout, PauseBeforeTheFirstFrameHoldsTheIdlePicture) {
  auto& c = clips();
  Rig rig;
  auto fut = rig.start(run_of(c.av), {}, RawPlayoutSeams{.decoder_delay = 400ms});
  std::this_thread::sleep_for(100ms);
  rig.send(KvqCommand::Pause{});
  ASSERT_EQ(fut.wait_for(1s), std::future_status::ready);
  auto o = fut.get();
  auto* p = std::get_if<ClipOutcome::Paused>(&o.value);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->frame, rig.idle);
}

TEST(RawPlayout, FilesWithoutPicturesAndWithoutSound) {
  auto& c = clips();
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
    auto fut = rig.start(run_of(c.video_only));
    ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
    EXPECT_TRUE(fut.get().is<ClipOutcome::Ended>());
    EXPECT_TRUE(rig.events.named("kvq-video-audio-level").empty());
  }
}
