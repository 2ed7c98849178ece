// The encoded playout: the keyframe scan and the sound re-chunker as tables, then the real
// encode thread with libx264/libx265 through a real sender to kvq-probe, on its own and
// inside the video output.
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "outputs/encoded_playout.h"
#include "outputs/raw_playout.h"
#include "playout_rig.h"
#include "support/log_capture.h"
#include "support/sanitizer_time.h"
#include "support/testhost.h"

using namespace outtest;

namespace {

using Bytes = std::vector<uint8_t>;

struct EncodedClips {
  vorn::testing::TempDir dir;
  std::string av, ntsc, small, mute, tone;
};

void ffmpeg(const std::string& args, const std::string& out) {
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y " + args + " '" + out + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

EncodedClips& encoded_clips() {
  static EncodedClips* c = [] {
    auto* c = new EncodedClips;
    const std::string d = c->dir.path().string();
    c->av = d + "/av.mp4";
    c->ntsc = d + "/ntsc.mp4";
    c->small = d + "/small.mp4";
    c->mute = d + "/mute.mp4";
    c->tone = d + "/tone.m4a";
    const std::string sine = " -f lavfi -i sine=f=440:sample_rate=48000 -t 3 -pix_fmt yuv420p -shortest";
    ffmpeg("-f lavfi -i testsrc2=size=640x360:rate=30" + sine, c->av);
    ffmpeg("-f lavfi -i testsrc2=size=320x180:rate=30000/1001" + sine, c->ntsc);
    ffmpeg("-f lavfi -i testsrc2=size=320x180:rate=30" + sine, c->small);
    ffmpeg("-f lavfi -i testsrc2=size=320x180:rate=30 -t 1 -pix_fmt yuv420p", c->mute);
    ffmpeg("-f lavfi -i sine=f=440:sample_rate=48000 -t 1", c->tone);
    return c;
  }();
  return *c;
}

const EncodedStream kH264{.encoder = {"libx264", false}, .codec = vorn::kvq::Codec::H264, .bitrate_kbps = 1500, .gop_size = 30};
const EncodedStream kH265{.encoder = {"libx265", false}, .codec = vorn::kvq::Codec::H265, .bitrate_kbps = 1500, .gop_size = 30};

std::function<ClipOutcome(const PlayoutContext&)> encoding(ClipRun run, EncodedStream stream,
                                                            EncodedPlayoutSeams seams = {}) {
  return [run = std::move(run), stream, seams = std::move(seams)](const PlayoutContext& ctx) {
    return kvq_play_encoded_clip(ctx, run, stream, seams);
  };
}

// An encoded sender at 320 x 180 with a receiver on it.
struct EncodedRig : PlayoutRig {
  std::unique_ptr<kvqtest::Child> rx;
  // An instrumented encoder opens and encodes several times slower, so the probe listens
  // that much longer there: a short window would close before the first unit is out.
  explicit EncodedRig(double listen_secs = 3.0, uint8_t codec = 1, uint32_t w = 320, uint32_t h = 180)
      : PlayoutRig(w, h, codec), listen_secs_(test_support::scaled(listen_secs)) {
    rx = probe({"recv", "--name", name, "--duration", fmt::format("{:.1f}", listen_secs_)});
    EXPECT_TRUE(rx->wait_json("stream_info", 3s));
    EXPECT_TRUE(wait_receiver());
  }
  // The units the probe saw, once it has ended.
  std::vector<nlohmann::json> frames() {
    rx->wait_exit(std::chrono::milliseconds(static_cast<int64_t>((listen_secs_ + 5.0) * 1000)));
    return probe_lines(*rx, "frame");
  }
  double listen_secs_;
};

}  // namespace

TEST(EncodedPlayout, KeyframeScanBothCodecs) {
  struct Row {
    const char* what;
    Bytes unit;
    bool h264, hevc;
  } rows[] = {
      {"h264 idr, 3-byte code", {0, 0, 1, 0x65, 0x88}, true, false},
      {"h265 idr_w_radl, 4-byte code", {0, 0, 0, 1, 0x26, 0x01}, false, true},
      {"h265 idr_n_lp (type 20)", {0, 0, 1, 0x28, 0x01}, false, true},
      {"h264 non-idr slice", {0, 0, 1, 0x41, 0x9a}, false, false},
      {"three bytes", {0, 0, 1}, false, false},
      {"empty", {}, false, false},
      {"idr after sps, pps and sei",
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x65, 0xb8},
       true,
       false},
      {"h265 idr after vps, sps, pps", {0, 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x42, 1, 0, 0, 0, 1, 0x44, 1, 0, 0, 1, 0x26, 1},
       false,
       true},
      {"4-byte code at the very end, no header", {0x11, 0x22, 0, 0, 0, 1}, false, false},
      {"3-byte code at the very end, no header", {0x11, 0x22, 0x33, 0, 0, 1}, false, false},
      {"no start code", {0x65, 0x65, 0x65, 0x65, 0x26}, false, false},
  };
  for (auto& r : rows) {
    EXPECT_EQ(find_h264_keyframe(r.unit), r.h264) << r.what;
    EXPECT_EQ(find_hevc_keyframe(r.unit), r.hevc) << r.what;
  }
}

TEST(EncodedPlayout, SoundIsRechunkedWithTheLastChunkPadded) {
  auto [in_tx, in_rx] = vorn::bounded_channel<vorn::engine::AudioChunk>(8);
  auto [out_tx, out_rx] = vorn::bounded_channel<vorn::engine::AudioChunk>(8);
  in_tx.send(vorn::engine::AudioChunk(2000, 0.5f));
  in_tx.send(vorn::engine::AudioChunk(3000, 0.25f));
  in_tx = {};
  kvq_audio_chunk_task(std::move(in_rx), std::move(out_tx));
  auto a = out_rx.try_recv();
  auto b = out_rx.try_recv();
  vorn::RecvStatus st;
  EXPECT_FALSE(out_rx.try_recv(&st));
  EXPECT_EQ(st, vorn::RecvStatus::Closed);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 3200u);
  ASSERT_EQ(b->size(), 3200u);
  EXPECT_EQ((*a)[1999], 0.5f);
  EXPECT_EQ((*a)[2000], 0.25f);
  EXPECT_EQ((*b)[1799], 0.25f);
  for (size_t i = 1800; i < 3200; ++i) ASSERT_EQ((*b)[i], 0.0f) << i;
}

TEST(EncodedPlayout, OutPointsCountUnitsFromTheFirstOnTheClipsClock) {
  auto& c = encoded_clips();
  struct Row {
    const char* what;
    std::string path;
    std::optional<double> end;
    double start;
    size_t units;
    uint64_t interval;
  } rows[] = {
      // Nothing between the start and the out point: no unit at all.
      {"end before start", c.small, 0.5, 1.0, 0, 33'333'333},
      {"end at start", c.small, 1.0, 1.0, 0, 33'333'333},
      // The units from the start up to the one before the out point.
      {"0.1 s at 30/1", c.small, 0.6, 0.5, 3, 33'333'333},
      {"0.1 s at 30000/1001", c.ntsc, 0.1, 0.0, 3, 33'366'666},
      {"0.5 s at 30/1", c.small, 1.0, 0.5, 15, 33'333'333},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    EncodedRig rig(1.0);
    auto fut = rig.start(encoding(run_of(r.path, r.end, r.start), kH264));
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(fut.get().is<ClipOutcome::Ended>());
    auto frames = rig.frames();
    ASSERT_EQ(frames.size(), r.units);
    if (r.units == 0) continue;
    EXPECT_EQ(frames[0]["kind"], 1);
    const uint64_t base = frames[0]["pts"].get<uint64_t>();
    for (size_t n = 0; n < frames.size(); ++n) EXPECT_EQ(frames[n]["pts"].get<uint64_t>(), base + n * r.interval) << n;
    auto levels = rig.events.named("kvq-audio-level");
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].payload.get<double>(), 0.0);
  }
  EXPECT_EQ(3 * uint64_t{33'366'666}, 100'099'998u);
}

// Queued before the playout starts (sent right behind the fire): an out point is the
// clip's, and a Pause ends it as a Pause at its start would, before any unit goes out.
TEST(EncodedPlayout, AnOutPointOrAPauseQueuedBeforeTheStartIsTheClips) {
  auto& c = encoded_clips();
  {
    EncodedRig rig(1.0);
    rig.send(KvqCommand::SetEnd{0.1});
    auto fut = rig.start(encoding(run_of(c.small), kH264));
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(fut.get().is<ClipOutcome::Ended>());
    auto frames = rig.frames();
    ASSERT_EQ(frames.size(), 3u);
    const uint64_t base = frames[0]["pts"].get<uint64_t>();
    for (size_t n = 0; n < frames.size(); ++n) EXPECT_EQ(frames[n]["pts"].get<uint64_t>(), base + n * 33'333'333) << n;
  }
  {
    EncodedRig rig(1.0);
    rig.send(KvqCommand::Pause{});
    auto fut = rig.start(encoding(run_of(c.small), kH264));
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    auto o = fut.get();
    auto* p = o.get_if<ClipOutcome::Paused>();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->frame.empty());
    EXPECT_TRUE(rig.frames().empty());
  }
}

TEST(EncodedPlayout, CommandsWhileTheUnitsGoOut) {
  auto& c = encoded_clips();
  struct Row {
    const char* what;
    std::function<KvqCommand()> cmd;
    std::function<void(const ClipOutcome&)> check;
  } rows[] = {
      {"same path from 0.0", [&] { return KvqCommand{KvqCommand::Play{request("n", c.small)}}; },
       [](const ClipOutcome& o) {
         auto* r = o.get_if<ClipOutcome::Restart>();
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->id, "n");
       }},
      {"same path from 0.5",
       [&] {
         auto r = request("n", c.small);
         r.start_secs = 0.5;
         return KvqCommand{KvqCommand::Play{r}};
       },
       [](const ClipOutcome& o) { ASSERT_NE(o.get_if<ClipOutcome::Play>(), nullptr); }},
      {"pause", [] { return KvqCommand{KvqCommand::Pause{}}; },
       [](const ClipOutcome& o) {
         auto* p = o.get_if<ClipOutcome::Paused>();
         ASSERT_NE(p, nullptr);
         EXPECT_TRUE(p->frame.empty());
       }},
      {"stop", [] { return KvqCommand{KvqCommand::Stop{}}; },
       [](const ClipOutcome& o) { EXPECT_TRUE(o.is<ClipOutcome::Stopped>()); }},
      {"reconfigure", [] { return KvqCommand{KvqCommand::Reconfigure{}}; },
       [](const ClipOutcome& o) { EXPECT_TRUE(o.is<ClipOutcome::Stopped>()); }},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    PlayoutRig rig(320, 180, 1);
    auto fut = rig.start(encoding(run_of(c.small), kH264));
    ASSERT_TRUE(rig.events.wait("kvq-video-audio-level", 1, 3s));
    rig.send(row.cmd());
    ASSERT_EQ(fut.wait_for(1s), std::future_status::ready);
    row.check(fut.get());
    auto levels = rig.events.named("kvq-audio-level");
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].payload.get<double>(), 0.0);
  }
}

TEST(EncodedPlayout, SetEndChangesOnlyAnEarlierEndAndWakesTheFrameClock) {
  auto& c = encoded_clips();
  {
    // Removing the out point does not outrun the encode thread's end at 0.5 s.
    EncodedRig rig(2.5);
    auto fut = rig.start(encoding(run_of(c.small, 0.5), kH264));
    ASSERT_TRUE(rig.events.wait("kvq-video-audio-level", 1, 3s));
    rig.send(KvqCommand::SetEnd{std::nullopt});
    ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
    EXPECT_TRUE(fut.get().is<ClipOutcome::Ended>());
    EXPECT_NEAR(static_cast<double>(rig.frames().size()), 15.0, 1.0);
  }
  {
    // 15 fps: a unit waits ~66 ms for its deadline. A SetEnd sent meanwhile lets it go at once.
    EncodedRig rig(2.5);
    auto fut = rig.start(encoding(run_of(c.small, std::nullopt, 0.0, vorn::engine::FrameRate{15, 1}), kH264));
    ASSERT_TRUE(rig.events.wait("kvq-video-audio-level", 3, 3s));
    std::this_thread::sleep_for(10ms);
    const auto sent = Clock::now();
    rig.send(KvqCommand::SetEnd{0.0});
    ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
    EXPECT_LT(Clock::now() - sent, 45ms);  // before the waiting unit's deadline
    EXPECT_TRUE(fut.get().is<ClipOutcome::Ended>());
  }
}

TEST(EncodedPlayout, NothingGoesOutWhileTheEncoderStartsAndAnEncoderThatFailsGivesNoUnits) {
  auto& c = encoded_clips();
  vorn::testing::LogCapture log({"vorn_ziru::av"});
  EncodedRig rig(1.2);
  EncodedPlayoutSeams held{.encode_thread = [](vorn::engine::EncodeJob job) {
    std::this_thread::sleep_for(400ms);  // holds both queues open, then closes them
    (void)job;
  }};
  auto fut = rig.start(encoding(run_of(c.small), kH264, held));
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  auto o = fut.get();
  auto* e = o.get_if<ClipOutcome::Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, "no frames encoded from '" + c.small + "'");
  rig.rx->wait_exit(3s);
  EXPECT_TRUE(probe_lines(*rig.rx, "frame").empty());
  EXPECT_TRUE(probe_lines(*rig.rx, "audio").empty());

  // The real encode thread with an encoder that is not there, and a file without video.
  const EncodedStream missing{.encoder = {"vorn_no_such_encoder", false}, .codec = vorn::kvq::Codec::H264};
  for (auto [path, stream] : {std::pair{c.small, missing}, std::pair{c.tone, kH264}}) {
    PlayoutRig r2(320, 180, 1);
    auto f2 = r2.start(encoding(run_of(path), stream));
    ASSERT_EQ(f2.wait_for(3s), std::future_status::ready);
    auto o2 = f2.get();
    ASSERT_NE(o2.get_if<ClipOutcome::Error>(), nullptr) << path;
    EXPECT_EQ(o2.get_if<ClipOutcome::Error>()->message, "no frames encoded from '" + path + "'");
    ASSERT_EQ(r2.events.all().size(), 1u);
    EXPECT_EQ(r2.events.all()[0].payload.get<double>(), 0.0);
  }
  size_t errors = 0;
  for (auto& l : log.lines()) errors += l.find("[av] encoded decode error for '") != std::string::npos;
  EXPECT_EQ(errors, 2u);
}

TEST(EncodedPlayout, UnitsOfAnyLengthAreSentAsGivenOnTheirOwnDeadline) {
  auto& c = encoded_clips();
  EncodedRig rig(1.0);
  EncodedPlayoutSeams scripted{.encode_thread = [](vorn::engine::EncodeJob job) {
    for (Bytes b : {Bytes{0, 0, 1, 0x65, 7}, Bytes{}, Bytes{9, 9}, Bytes(3000, 0x41)})
      if (!job.unit_sender.send(vorn::engine::EncodedUnit{std::move(b), std::nullopt})) return;
  }};
  auto fut = rig.start(encoding(run_of(c.small), kH264, scripted));
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(fut.get().is<ClipOutcome::Ended>());
  auto frames = rig.frames();
  ASSERT_EQ(frames.size(), 3u);  // the empty unit makes no packets
  const uint64_t base = frames[0]["pts"].get<uint64_t>();
  EXPECT_EQ(frames[0]["total_len"], 5);
  EXPECT_EQ(frames[0]["kind"], 1);
  EXPECT_EQ(frames[1]["total_len"], 2);
  EXPECT_EQ(frames[1]["pts"].get<uint64_t>(), base + 2 * 33'333'333ull);
  EXPECT_EQ(frames[2]["kind"], 0);
  EXPECT_EQ(frames[2]["pts"].get<uint64_t>(), base + 3 * 33'333'333ull);
}

TEST(EncodedPlayout, AFileWithoutSoundGoesOutOnTimeWithoutLevels) {
  auto& c = encoded_clips();
  EncodedRig rig(2.0);
  auto fut = rig.start(encoding(run_of(c.mute), kH264));
  ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(fut.get().is<ClipOutcome::Ended>());
  auto frames = rig.frames();
  EXPECT_EQ(frames.size(), 30u);  // also the pictures a B-frame source keeps to the end
  // On time: the arrivals follow the pts. No unit leaves early (a burst would), and after a
  // stall the frame clock catches up, so the clip's last units are back on their times. The clock
  // starts with the first unit, with no sound to wait for, so on a busy machine a unit of
  // the warming encoder may come late (32 ms was seen); those are the machine's, not the
  // pacing's. Not under the sanitizers, where the units behind the first were seen leaving
  // 0.25 s (AddressSanitizer, busy machine) to 0.8 s (ThreadSanitizer) late while the
  // instrumented decoder and encoder threads started.
  if (test_support::kTimeScale == 1.0) {
    const int64_t first = frames[0]["first_rx_ns"].get<int64_t>() - frames[0]["pts"].get<int64_t>();
    for (size_t n = 0; n < frames.size(); ++n) {
      const auto& f = frames[n];
      const double off = static_cast<double>(f["first_rx_ns"].get<int64_t>() - f["pts"].get<int64_t>() - first);
      EXPECT_GT(off, -15e6) << n;
      if (n + 5 >= frames.size()) {
        EXPECT_LT(off, 15e6) << n;
      }
    }
  }
  EXPECT_TRUE(probe_lines(*rig.rx, "audio").empty());
  auto events = rig.events.all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "kvq-audio-level");
}

TEST(EncodedPlayout, TheJitterLogWarnsOnlyWhenSet) {
  auto& c = encoded_clips();
  for (bool set : {true, false}) {
    SCOPED_TRACE(set);
    if (set) ::setenv("KVQ_JITTER_LOG", "", 1);
    else ::unsetenv("KVQ_JITTER_LOG");
    vorn::testing::LogCapture log({"vorn_ziru::kvq"});
    PlayoutRig rig(320, 180, 1);
    auto fut = rig.start(encoding(run_of(c.small, 0.4), kH264, EncodedPlayoutSeams{.unit_delay = 50ms}));
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    size_t starved = 0;
    for (auto& l : log.lines()) {
      if (l.find("[KVQ-JITTER] f") == std::string::npos) continue;
      EXPECT_NE(l.find("ms past deadline (pacer starved)"), std::string::npos) << l;
      EXPECT_EQ(l.rfind("WARN ", 0), 0u) << l;
      ++starved;
    }
    if (set) {
      EXPECT_GE(starved, 5u);
    } else {
      EXPECT_EQ(starved, 0u);
    }
  }
  ::unsetenv("KVQ_JITTER_LOG");
}

namespace {

struct EncodedOutput {
  EventLog events;
  std::shared_ptr<vorn::ClipVolumes> volumes = std::make_shared<vorn::ClipVolumes>();
  KvqOutputSpec spec;
  std::shared_ptr<KvqOutputHandle> h;
  EncodedOutput(uint8_t codec, uint32_t w, uint32_t hgt)
      : spec{.name = unique_name("enc"), .width = w, .height = hgt, .codec = vorn::kvq::Codec{codec}, .bitrate_kbps = 2000,
             .gop_size = 30, .fec_n = 4},
        h(create_kvq_sender(spec, events.app(), volumes)) {}
  ~EncodedOutput() { close_output(h, volumes); }
  void send(KvqCommand c) { send_kvq_command_blocking(*h, std::move(c)); }
};

// Frames ffprobe decodes from a dump of units, or -1.
int decoded_frames(const std::string& dump, const std::string& codec_name) {
  const std::string cmd = "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                          "stream=codec_name,nb_read_frames -of csv=p=0 '" + dump + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[256] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  if (out.rfind(codec_name + ",", 0) != 0) return -1;
  return std::atoi(out.c_str() + codec_name.size() + 1);
}

}  // namespace

TEST(EncodedPlayout, TheVideoOutputSendsDecodableUnitsWithKeyframesAndSound) {
  auto& c = encoded_clips();
  struct Row {
    uint8_t codec;
    const char* ffprobe_name;
    uint32_t w, h;
    std::string path;
  } rows[] = {{1, "h264", 640, 360, c.av}, {2, "hevc", 320, 180, c.small}};
  for (auto& row : rows) {
    SCOPED_TRACE(row.ffprobe_name);
    vorn::testing::LogCapture log({"vorn_ziru::kvq"});
    EncodedOutput o(row.codec, row.w, row.h);
    const std::string dump = (std::filesystem::path(c.dir.path()) / fmt::format("units-{}.bin", row.codec)).string();
    // The whole 3 s clip inside the window, however slowly the encoder starts: libx265 on a
    // busy machine was seen taking over two seconds, an instrumented one longer.
    const double listen = test_support::scaled(4.5) + 3.0;
    auto rx = probe({"recv", "--name", o.spec.name, "--duration", fmt::format("{:.1f}", listen), "--dump", dump});
    ASSERT_TRUE(rx->wait_json("stream_info", 3s));
    ASSERT_TRUE(wait_receivers(*o.h, 1));
    o.send(KvqCommand::Play{request("clip", row.path)});
    ASSERT_TRUE(o.events.wait("kvq-clip-ended", 1, std::chrono::milliseconds(static_cast<int64_t>(listen * 1000) + 4000)));
    rx->wait_exit(std::chrono::milliseconds(static_cast<int64_t>(listen * 1000) + 4000));

    const auto received = probe_lines(*rx, "frame");
    // The idle black keyframes around the clip decode too.
    EXPECT_EQ(decoded_frames(dump, row.ffprobe_name), static_cast<int>(received.size()));
    const auto lumas = unit_lumas(dump, row.w, row.h);
    ASSERT_EQ(lumas.size(), received.size());
    auto frames = without_idle_black(received, lumas);
    ASSERT_GE(frames.size(), 85u);
    EXPECT_EQ(frames[0]["kind"], 1);
    size_t since_key = 0;
    const uint64_t base = frames[0]["pts"].get<uint64_t>();
    for (size_t n = 0; n < frames.size(); ++n) {
      EXPECT_EQ(frames[n]["pts"].get<uint64_t>(), base + n * 33'333'333ull) << n;
      since_key = frames[n]["kind"] == 1 ? 0 : since_key + 1;
      EXPECT_LT(since_key, 30u) << n;
    }
    auto audio = probe_lines(*rx, "audio");
    size_t loud = 0;
    for (auto& a : audio) loud += a["peak"].get<double>() > 0.05;  // lavfi's sine is at 1/8
    EXPECT_NEAR(static_cast<double>(loud), 90.0, 3.0);
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO [KVQ] encoded clip start: path='" + row.path + "'"),
              lines.end());
    // The end: the level drops to 0.0, then the task reports the clip.
    auto all = o.events.all();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all.back().name, "kvq-clip-ended");
    EXPECT_EQ(all[all.size() - 2].name, "kvq-audio-level");
    EXPECT_EQ(all[all.size() - 2].payload.get<double>(), 0.0);
  }
}

TEST(EncodedPlayout, PauseReturnsTheOutputToIdleOnEncodedBlack) {
  auto& c = encoded_clips();
  EncodedOutput o(1, 320, 180);
  auto rx = probe({"recv", "--name", o.spec.name, "--duration", "2.0"});
  ASSERT_TRUE(rx->wait_json("stream_info", 3s));
  ASSERT_TRUE(wait_receivers(*o.h, 1));
  o.send(KvqCommand::Play{request("clip", c.small)});
  ASSERT_TRUE(o.events.wait("kvq-video-audio-level", 5, 3s));
  o.send(KvqCommand::Pause{});
  ASSERT_TRUE(o.events.wait("kvq-audio-level", 2, 1s));  // the playout's 0.0 and the task's
  const auto paused = Clock::now();
  rx->wait_exit(4s);
  auto frames = probe_lines(*rx, "frame");
  auto byes = probe_lines(*rx, "bye");
  ASSERT_EQ(byes.size(), 1u);
  ASSERT_FALSE(frames.empty());
  // After the bye the idle stream carries one black keyframe per tick, the same unit each
  // time, for a receiver that starts decoding there.
  std::optional<std::string> black;
  size_t after_bye = 0;
  for (auto& f : frames) {
    if (f["first_rx_ns"].get<uint64_t>() < byes[0]["rx_ns"].get<uint64_t>()) continue;
    ++after_bye;
    EXPECT_EQ(f["kind"], 1);
    if (!black) black = f["fnv64"].get<std::string>();
    EXPECT_EQ(f["fnv64"], *black);
  }
  EXPECT_GE(after_bye, 5u);
  EXPECT_TRUE(o.events.named("kvq-clip-ended").empty());
  (void)paused;
}

// The encoded_clips of a show, each after the one before has opened the next one's encoder: every
// cut starts on a keyframe the receiver decodes from, and after a codec change the next
// clip goes out in the new codec, not on the encoder opened for the old one.
TEST(EncodedPlayout, EveryClipStartsOnAKeyframeAndACodecChangeReachesTheNextClip) {
  auto& c = encoded_clips();
  EncodedOutput o(1, 320, 180);
  const auto dir = std::filesystem::path(c.dir.path());
  const double listen = test_support::scaled(3.0);
  const auto patience = std::chrono::milliseconds(static_cast<int64_t>(listen * 1000));
  auto rx = probe({"recv", "--name", o.spec.name, "--duration", fmt::format("{:.1f}", listen), "--dump",
                   (dir / "cuts.bin").string()});
  ASSERT_TRUE(rx->wait_json("stream_info", 3s));
  ASSERT_TRUE(wait_receivers(*o.h, 1));
  const std::string cuts[] = {c.small, c.av, c.small};
  for (size_t i = 0; i < std::size(cuts); ++i) {
    o.send(KvqCommand::Play{request(fmt::format("clip{}", i), cuts[i])});
    ASSERT_TRUE(o.events.wait("kvq-video-audio-level", 8 * (i + 1), patience)) << i;
  }
  o.send(KvqCommand::Stop{});
  rx->wait_exit(patience + 4s);
  const auto received = probe_lines(*rx, "frame");
  EXPECT_EQ(decoded_frames((dir / "cuts.bin").string(), "h264"), static_cast<int>(received.size()));
  const auto lumas = unit_lumas((dir / "cuts.bin").string(), 320, 180);
  ASSERT_EQ(lumas.size(), received.size());
  auto frames = without_idle_black(received, lumas);
  ASSERT_FALSE(frames.empty());
  // A clip's units are one frame interval apart; a new clip starts a new clock.
  size_t starts = 1;
  EXPECT_EQ(frames[0]["kind"], 1);
  for (size_t n = 1; n < frames.size(); ++n) {
    if (frames[n]["pts"].get<uint64_t>() - frames[n - 1]["pts"].get<uint64_t>() == 33'333'333ull) continue;
    ++starts;
    EXPECT_EQ(frames[n]["kind"], 1) << n;
  }
  EXPECT_EQ(starts, std::size(cuts));

  const uint32_t before = o.h->sender->get().stream_id();
  run_task(kvq_request_reconfigure(*o.h, KvqReconfig{.bitrate_kbps = 2000, .gop_size = 30, .codec = vorn::kvq::Codec::H265, .fec_n = 4}));
  const auto deadline = Clock::now() + 3s;
  while (o.h->sender->get().stream_id() == before && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_NE(o.h->sender->get().stream_id(), before);
  std::this_thread::sleep_for(400ms);  // the old stream's last announce is past
  auto rx2 = probe({"recv", "--name", o.spec.name, "--duration", fmt::format("{:.1f}", listen), "--dump",
                    (dir / "after-codec-change.bin").string()});
  ASSERT_TRUE(rx2->wait_json("stream_info", 3s));
  ASSERT_TRUE(wait_receivers(*o.h, 1));
  const size_t levels = o.events.named("kvq-video-audio-level").size();
  o.send(KvqCommand::Play{request("clip3", c.small)});
  ASSERT_TRUE(o.events.wait("kvq-video-audio-level", levels + 8, patience));
  o.send(KvqCommand::Stop{});
  rx2->wait_exit(patience + 4s);
  const auto received_after = probe_lines(*rx2, "frame");
  EXPECT_EQ(decoded_frames((dir / "after-codec-change.bin").string(), "hevc"), static_cast<int>(received_after.size()));
  const auto lumas_after = unit_lumas((dir / "after-codec-change.bin").string(), 320, 180);
  ASSERT_EQ(lumas_after.size(), received_after.size());
  auto after = without_idle_black(received_after, lumas_after);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0]["kind"], 1);
}

TEST(EncodedPlayout, ALoopingClipThatCannotEncodeBacksOff) {
  auto& c = encoded_clips();
  vorn::testing::LogCapture log({"vorn_ziru::kvq"});
  EncodedOutput o(1, 320, 180);
  PlayRequest r = request("tone", c.tone);  // no video: the encode thread has nothing to give
  r.loop_enabled = true;
  o.send(KvqCommand::Play{r});
  std::this_thread::sleep_for(2s);
  o.send(KvqCommand::Stop{});
  std::this_thread::sleep_for(100ms);
  size_t errors = 0;
  for (auto& l : log.lines())
    errors += l == "ERROR [KVQ] error for '" + c.tone + "': no frames encoded from '" + c.tone + "'";
  EXPECT_GE(errors, 3u);
  EXPECT_LE(errors, 7u);  // 35 ms doubling: at most 8 in 5 s
  EXPECT_TRUE(o.events.named("kvq-clip-ended").empty());
}
