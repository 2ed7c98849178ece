// What a receiver sees of a clip's timing on the kvq video output, raw and H.264, with
// kvq-probe receiving (encoded units decoded by ffmpeg): the sound beside its pictures for
// files whose streams start apart or carry a codec's delay, trims to the frame, loops that
// go round on the frame grid with their sound unbroken, and black at once on stop and end.
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "playout_rig.h"
#include "support/sanitizer_time.h"
#include "timing_clips.h"

using namespace outtest;

namespace {

constexpr uint64_t kInterval = 33'333'333;
constexpr uint64_t kSoundChunkNs = 33'333'333;
constexpr double kSyncMs = 5.0;
// The scheduling slack of a loaded machine on top of one frame interval.
const auto kBlackSlack = std::chrono::milliseconds(static_cast<int64_t>(40 * test_support::kTimeScale));

uint64_t wall_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// A video output with one receiver, raw (codec 0) or H.264 (1).
struct TimedOutput {
  EventLog events;
  std::shared_ptr<vorn::ClipVolumes> volumes = std::make_shared<vorn::ClipVolumes>();
  KvqOutputSpec spec;
  std::shared_ptr<KvqOutputHandle> h;
  std::string dump;
  std::unique_ptr<kvqtest::Child> rx;

  TimedOutput(uint8_t codec, double listen_secs)
      : spec{.name = unique_name("timing"), .width = kTimingW, .height = kTimingH, .codec = vorn::kvq::Codec{codec},
             .bitrate_kbps = 2000, .gop_size = 30, .fec_n = 1},
        h(create_kvq_sender(spec, events.app(), volumes)),
        dump((std::filesystem::path(timing_clips().dir.path()) / (spec.name + ".units")).string()) {
    std::vector<std::string> args = {"recv", "--name", spec.name, "--duration", fmt::format("{:.1f}", listen_secs)};
    if (codec != 0) args.insert(args.end(), {"--dump", dump});
    rx = probe(args);
    EXPECT_TRUE(rx->wait_json("stream_info", 3s));
    EXPECT_TRUE(wait_receivers(*h, 1));
  }
  ~TimedOutput() {
    rx.reset();
    close_output(h, volumes);
  }
  bool encoded() const { return spec.codec != vorn::kvq::Codec::Raw; }
  void send(KvqCommand c) { send_kvq_command_blocking(*h, std::move(c)); }

  // Once the receiver is through: its pictures with their luma, and its sound.
  struct Capture {
    std::vector<nlohmann::json> frames;
    std::vector<double> lumas;
    std::vector<nlohmann::json> audio;
    std::vector<nlohmann::json> byes;
  };
  Capture finish(std::chrono::milliseconds patience = 10s) {
    rx->wait_exit(patience);
    Capture c;
    c.frames = probe_lines(*rx, "frame");
    c.audio = probe_lines(*rx, "audio");
    c.byes = probe_lines(*rx, "bye");
    if (encoded()) {
      c.lumas = unit_lumas(dump, kTimingW, kTimingH);
      EXPECT_EQ(c.lumas.size(), c.frames.size());
    } else {
      for (auto& f : c.frames) c.lumas.push_back(f["luma"].get<double>());
    }
    return c;
  }
};

// The pts of each picture that turns white after a dark one.
std::vector<uint64_t> flash_onsets(const TimedOutput::Capture& c) {
  std::vector<uint64_t> out;
  for (size_t i = 1; i < c.frames.size() && i < c.lumas.size(); ++i)
    if (c.lumas[i] > 128 && c.lumas[i - 1] < 64) out.push_back(c.frames[i]["pts"].get<uint64_t>());
  return out;
}

// The pts of each first loud sample after a fifth of a second without one.
std::vector<uint64_t> beep_onsets(const TimedOutput::Capture& c) {
  std::vector<uint64_t> out;
  std::optional<uint64_t> last_loud;
  for (const auto& a : c.audio) {
    const int64_t from = a["loud_from"].get<int64_t>();
    if (from < 0) continue;
    const uint64_t pts = a["pts"].get<uint64_t>();
    const uint64_t start = pts + static_cast<uint64_t>(from) * 1'000'000'000ull / 48'000;
    if (!last_loud || start > *last_loud + 200'000'000ull) out.push_back(start);
    last_loud = pts + static_cast<uint64_t>(a["loud_to"].get<int64_t>()) * 1'000'000'000ull / 48'000;
  }
  return out;
}

// How far each beep lies from its flash in ffmpeg's own playback of the file (beep minus
// flash, ms, averaged): the line-up a receiver must see. A well-made file gives 0; one whose
// muxer moved a stream (Opus in Matroska, say) gives what ffmpeg then shows.
double ffmpeg_lineup_ms(const std::string& path) {
  auto run = [](const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    return out;
  };
  std::vector<double> beeps, flashes;
  const std::string sound = run("ffmpeg -nostdin -hide_banner -i '" + path +
                                "' -map 0:a -af silencedetect=n=0.1:d=0.01 -f null - 2>&1");
  for (size_t at = sound.find("silence_end: "); at != std::string::npos; at = sound.find("silence_end: ", at + 1))
    beeps.push_back(std::stod(sound.substr(at + 13)));
  const std::string picture = run("ffmpeg -nostdin -hide_banner -i '" + path +
                                  "' -map 0:v -vf signalstats,metadata=print:key=lavfi.signalstats.YAVG -f null - 2>&1");
  double pts = 0.0, last_luma = 0.0;
  for (size_t at = 0; (at = picture.find("pts_time:", at)) != std::string::npos; ++at) {
    pts = std::stod(picture.substr(at + 9));
    const size_t y = picture.find("YAVG=", at);
    if (y == std::string::npos) break;
    const double luma = std::stod(picture.substr(y + 5));
    if (luma > 128 && last_luma < 64) flashes.push_back(pts);
    last_luma = luma;
  }
  EXPECT_FALSE(flashes.empty()) << path;
  double sum = 0.0;
  for (double f : flashes) {
    double nearest = 1e9;
    for (double b : beeps)
      if (std::abs(b - f) < std::abs(nearest)) nearest = b - f;
    sum += nearest;
  }
  return flashes.empty() ? 0.0 : sum / static_cast<double>(flashes.size()) * 1000.0;
}

// The worst distance of a beep from its flash at the receiver, against `lineup_ms`.
double worst_sync_ms(const std::vector<uint64_t>& flashes, const std::vector<uint64_t>& beeps, double lineup_ms = 0.0) {
  double worst = 0.0;
  for (uint64_t f : flashes) {
    double nearest = 1e9;
    for (uint64_t b : beeps) {
      const double off = (static_cast<double>(b) - static_cast<double>(f)) / 1e6 - lineup_ms;
      if (std::abs(off) < std::abs(nearest)) nearest = off;
    }
    worst = std::max(worst, std::abs(nearest));
  }
  return worst;
}

struct SyncCase {
  const char* name;
  std::string TimingClips::*clip;
  uint8_t codec;
  size_t flashes;  // beeps on air
  // Judged against ffmpeg's own playback of the file rather than the source it was made
  // from: the file's streams were moved apart by its muxer.
  bool as_ffmpeg_plays = false;
};

void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }

class SoundBesidePicture : public ::testing::TestWithParam<SyncCase> {};

// Each flash and its beep reach the receiver at the same instant, as ffmpeg's own playback
// lines them up: by their timestamps from one start, whatever the streams' own starts and
// the sound codec's delay.
TEST_P(SoundBesidePicture, WithinFiveMillisecondsAtTheReceiver) {
  const SyncCase& k = GetParam();
  const std::string path = timing_clips().*(k.clip);
  TimedOutput o(k.codec, test_support::scaled(5.0) + 1.0);
  o.send(KvqCommand::Play{request("sync", path)});
  ASSERT_TRUE(o.events.wait("kvq-clip-ended", 1, std::chrono::milliseconds(static_cast<int64_t>(test_support::scaled(8.0) * 1000))));
  o.send(KvqCommand::Stop{});
  auto c = o.finish();
  const auto flashes = flash_onsets(c);
  const auto beeps = beep_onsets(c);
  ASSERT_EQ(flashes.size(), k.flashes) << path;
  ASSERT_EQ(beeps.size(), k.flashes) << path;
  const double worst = worst_sync_ms(flashes, beeps, k.as_ffmpeg_plays ? ffmpeg_lineup_ms(path) : 0.0);
  EXPECT_LE(worst, kSyncMs) << path;
  RecordProperty("worst_sync_ms", fmt::format("{:.2f}", worst));
}

INSTANTIATE_TEST_SUITE_P(
    Files, SoundBesidePicture,
    ::testing::Values(SyncCase{"AacRaw", &TimingClips::aac, 0, 3}, SyncCase{"AacEncoded", &TimingClips::aac, 1, 3},
                      SyncCase{"SoundLaterRaw", &TimingClips::sound_later, 0, 3},
                      SyncCase{"SoundLaterEncoded", &TimingClips::sound_later, 1, 3},
                      SyncCase{"SoundEarlierRaw", &TimingClips::sound_earlier, 0, 3},
                      SyncCase{"SoundEarlierEncoded", &TimingClips::sound_earlier, 1, 3},
                      SyncCase{"StreamCopyCutRaw", &TimingClips::cut, 0, 3},
                      SyncCase{"StreamCopyCutEncoded", &TimingClips::cut, 1, 3},
                      SyncCase{"Mp3InMatroskaRaw", &TimingClips::mp3, 0, 3},
                      SyncCase{"OpusInMp4Raw", &TimingClips::opus, 0, 3},
                      SyncCase{"OpusInMp4Encoded", &TimingClips::opus, 1, 3},
                      SyncCase{"OpusInMatroskaRaw", &TimingClips::opus_mkv, 0, 3, true},
                      SyncCase{"OpusInMatroskaEncoded", &TimingClips::opus_mkv, 1, 3, true},
                      SyncCase{"Mp2InTransportStreamRaw", &TimingClips::mp2, 0, 3},
                      SyncCase{"Mp2InTransportStreamEncoded", &TimingClips::mp2, 1, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// A variable-rate file is put on the output's grid by its timestamps (its 10/1 half's
// pictures each stand three slots at 30/1): it plays for its 4 s, in sync all through.
TEST(VariableFrameRate, PlaysForItsDurationInSync) {
  for (uint8_t codec : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(fmt::format("codec {}", codec));
    TimedOutput o(codec, test_support::scaled(6.0) + 1.0);
    PlayRequest r = request("vfr", timing_clips().vfr);
    r.frame_rate = vorn::engine::FrameRate{30, 1};
    o.send(KvqCommand::Play{r});
    ASSERT_TRUE(o.events.wait("kvq-clip-ended", 1, std::chrono::milliseconds(static_cast<int64_t>(test_support::scaled(9.0) * 1000))));
    o.send(KvqCommand::Stop{});
    auto c = o.finish();
    const auto flashes = flash_onsets(c);
    const auto beeps = beep_onsets(c);
    ASSERT_EQ(flashes.size(), 4u);
    ASSERT_EQ(beeps.size(), 4u);
    EXPECT_LE(worst_sync_ms(flashes, beeps), kSyncMs);
    // The flashes keep their times: three seconds from the first to the last.
    EXPECT_NEAR(static_cast<double>(flashes.back() - flashes.front()) / 1e9, 3.0, 0.001);
  }
}

struct TrimCase {
  const char* name;
  std::string TimingClips::*clip;
  uint8_t codec;
  double in, out;  // none: -1
  int first, last;  // frame indices on air in each pass
};

void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

class LoopedTrim : public ::testing::TestWithParam<TrimCase> {};

// Three passes of a looping clip: every picture the receiver gets is the source frame of
// its slot on one unbroken grid, from the frame displayed at the in point to the one before
// the out point; the sound runs on chunk after chunk; no bye until the stop.
TEST_P(LoopedTrim, EveryPassIsFrameAccurateOnOneGrid) {
  const TrimCase& k = GetParam();
  const int pass = k.last - k.first + 1;
  const double pass_secs = pass / 30.0;
  TimedOutput o(k.codec, test_support::scaled(1.5) + 3.5 * pass_secs + 1.0);
  PlayRequest r = request("trim", timing_clips().*(k.clip));
  r.loop_enabled = true;
  if (k.in >= 0) r.start_secs = r.in_secs = k.in;
  if (k.out >= 0) r.end_secs = k.out;
  o.send(KvqCommand::Play{r});
  // Until three passes are on air (the probe prints as it receives).
  const auto patience = std::chrono::milliseconds(static_cast<int64_t>((test_support::scaled(1.5) + 3.5 * pass_secs) * 1000));
  for (auto until = Clock::now() + patience; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    if (probe_lines(*o.rx, "frame").size() >= static_cast<size_t>(3 * pass + 10)) break;
  }
  o.send(KvqCommand::Stop{});
  auto c = o.finish();
  ASSERT_TRUE(c.byes.size() <= 1u);
  const uint64_t bye_ns = c.byes.empty() ? UINT64_MAX : c.byes[0]["rx_ns"].get<uint64_t>();

  // The clip's pictures: from the first that is not idle black to the stop.
  size_t i = 0;
  while (i < c.frames.size() && c.lumas[i] < 30.0) ++i;
  ASSERT_LT(i, c.frames.size());
  const uint64_t base = c.frames[i]["pts"].get<uint64_t>();
  size_t checked = 0, passes_seen = 0, wrong = 0;
  uint64_t longest_step = 0, prev_pts = base;
  for (; i < c.frames.size(); ++i) {
    if (c.frames[i]["first_rx_ns"].get<uint64_t>() >= bye_ns) break;
    const uint64_t pts = c.frames[i]["pts"].get<uint64_t>();
    if (c.lumas[i] < 30.0) break;  // black at the stop
    ASSERT_EQ((pts - base) % kInterval, 0u) << "off the grid at " << i;
    const uint64_t slot = (pts - base) / kInterval;
    EXPECT_EQ(numbered_index(c.lumas[i]), k.first + static_cast<int>(slot % pass)) << "slot " << slot;
    wrong += numbered_index(c.lumas[i]) != k.first + static_cast<int>(slot % pass);
    longest_step = std::max(longest_step, pts - prev_pts);
    prev_pts = pts;
    passes_seen = std::max<size_t>(passes_seen, slot / pass + 1);
    ++checked;
  }
  EXPECT_GE(passes_seen, 3u);
  EXPECT_GE(checked, static_cast<size_t>(2 * pass));
  // What the receiver saw: the longest step between two pictures it got (one interval, but
  // for a datagram the loopback lost) and the pictures not their slot's (repeated or missing).
  RecordProperty("longest_step_ms", fmt::format("{:.1f}", static_cast<double>(longest_step) / 1e6));
  RecordProperty("pictures_not_their_slots", std::to_string(wrong));
  RecordProperty("passes", std::to_string(passes_seen));

  // The sound: every chunk one chunk after the one before it, across every joint.
  size_t chunks = 0;
  for (size_t a = 1; a < c.audio.size(); ++a) {
    if (c.audio[a]["pts"].get<uint64_t>() < base || c.audio[a]["first_rx_ns"].get<uint64_t>() >= bye_ns) continue;
    if (c.audio[a - 1]["pts"].get<uint64_t>() < base) continue;
    ++chunks;
    EXPECT_EQ(c.audio[a]["seq"].get<uint64_t>(), c.audio[a - 1]["seq"].get<uint64_t>() + 1) << a;
    EXPECT_EQ(c.audio[a]["pts"].get<uint64_t>() - c.audio[a - 1]["pts"].get<uint64_t>(), kSoundChunkNs) << a;
  }
  EXPECT_GE(chunks, static_cast<size_t>(2 * pass));
  RecordProperty("sound_chunks_in_step", std::to_string(chunks));
}

INSTANTIATE_TEST_SUITE_P(
    Clips, LoopedTrim,
    ::testing::Values(TrimCase{"WholeClipRaw", &TimingClips::numbered, 0, -1, -1, 0, 89},
                      TrimCase{"WholeClipEncoded", &TimingClips::numbered, 1, -1, -1, 0, 89},
                      TrimCase{"InOneOutTwoLongGopRaw", &TimingClips::numbered, 0, 1.0, 2.0, 30, 59},
                      TrimCase{"InOneOutTwoLongGopEncoded", &TimingClips::numbered, 1, 1.0, 2.0, 30, 59},
                      TrimCase{"KeyframeOnTheInPointRaw", &TimingClips::numbered_gop7, 0, 0.7, 1.4, 21, 41},
                      TrimCase{"KeyframeOnTheInPointEncoded", &TimingClips::numbered_gop7, 1, 0.7, 1.4, 21, 41}),
    [](const auto& info) { return std::string(info.param.name); });

// Stop, and a clip's end, take the receiver to black within a frame interval; nothing of
// the clip follows the black.
TEST(BlackAtOnce, OnStopAndAtTheEndOnBothPaths) {
  for (uint8_t codec : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(fmt::format("codec {}", codec));
    TimedOutput o(codec, test_support::scaled(2.5) + 2.0);
    // The stop, a second into a clip.
    o.send(KvqCommand::Play{request("stopped", timing_clips().numbered)});
    for (auto until = Clock::now() + test_support::scaled(3.0) * 1s; Clock::now() < until; std::this_thread::sleep_for(10ms))
      if (probe_lines(*o.rx, "frame").size() >= 30) break;
    const uint64_t stop_ns = wall_ns();
    o.send(KvqCommand::Stop{});
    std::this_thread::sleep_for(300ms);
    // The end: a clip of a quarter second.
    PlayRequest short_clip = request("ended", timing_clips().numbered);
    short_clip.end_secs = 0.25;
    o.send(KvqCommand::Play{short_clip});
    ASSERT_TRUE(o.events.wait("kvq-clip-ended", 1, 5s));
    auto c = o.finish();

    auto first_black_after = [&](uint64_t t) -> std::optional<size_t> {
      for (size_t i = 0; i < c.frames.size(); ++i)
        if (c.frames[i]["first_rx_ns"].get<uint64_t>() >= t && c.lumas[i] < 17.0) return i;
      return std::nullopt;
    };
    auto black = first_black_after(stop_ns);
    ASSERT_TRUE(black);
    const uint64_t stop_to_black = c.frames[*black]["first_rx_ns"].get<uint64_t>() - stop_ns;
    EXPECT_LE(std::chrono::nanoseconds(stop_to_black), std::chrono::nanoseconds(kInterval) + kBlackSlack);
    RecordProperty(fmt::format("stop_to_black_ms_codec{}", codec), fmt::format("{:.1f}", static_cast<double>(stop_to_black) / 1e6));

    // The short clip: its last picture (index 7), then black one interval later at most.
    size_t last = c.frames.size();
    for (size_t i = *black; i < c.frames.size(); ++i)
      if (c.lumas[i] >= 30.0) last = i;
    ASSERT_LT(last, c.frames.size());
    EXPECT_EQ(numbered_index(c.lumas[last]), 7);
    ASSERT_LT(last + 1, c.frames.size());
    EXPECT_LT(c.lumas[last + 1], 17.0);
    const uint64_t end_to_black =
        c.frames[last + 1]["first_rx_ns"].get<uint64_t>() - c.frames[last]["first_rx_ns"].get<uint64_t>();
    EXPECT_LE(std::chrono::nanoseconds(end_to_black), std::chrono::nanoseconds(kInterval) + kBlackSlack);
    RecordProperty(fmt::format("last_picture_to_black_ms_codec{}", codec), fmt::format("{:.1f}", static_cast<double>(end_to_black) / 1e6));
    // Nothing queued goes out after the stop: at most the picture already on the wire.
    size_t after_stop = 0;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      const uint64_t rx = c.frames[i]["first_rx_ns"].get<uint64_t>();
      after_stop += rx >= stop_ns && rx < stop_ns + 250'000'000ull && c.lumas[i] >= 30.0;
    }
    EXPECT_LE(after_stop, 1u);
  }
}

// A receiver that joins an idle encoded stream is given black it can decode from.
TEST(BlackAtOnce, AReceiverJoiningAnIdleEncodedStreamGetsABlackKeyframe) {
  TimedOutput o(1, 1.0);
  auto c = o.finish();
  ASSERT_GE(c.frames.size(), 5u);
  for (size_t i = 0; i < c.frames.size(); ++i) {
    EXPECT_EQ(c.frames[i]["kind"], 1) << i;
    EXPECT_LT(c.lumas[i], 17.0) << i;
  }
}

}  // namespace
