#pragma once
// Reading a clip's timing back at a kvq receiver: a video output with kvq-probe receiving
// (encoded units decoded by ffmpeg), and what its capture shows: flashes against beeps,
// the steps of a looping numbered clip, the first black after an instant. The timing tests
// judge these; the timing benchmark reports them.
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "playout_rig.h"
#include "support/sanitizer_time.h"
#include "timing_clips.h"

namespace outtest {

inline constexpr uint64_t kTimingFrameNs = 33'333'333;  // one interval at 30/1
inline constexpr uint64_t kTimingChunkNs = 33'333'333;  // one sound chunk

// The receiver's clock: kvq-probe stamps what it receives with CLOCK_REALTIME.
inline uint64_t realtime_ns() {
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
  bool ready = false;  // the receiver is up and the sender counts it

  TimedOutput(uint8_t codec, double listen_secs)
      : spec{.name = unique_name("timing"), .width = kTimingW, .height = kTimingH, .codec = vorn::kvq::Codec{codec},
             .bitrate_kbps = 2000, .gop_size = 30, .fec_n = 1},
        h(create_kvq_sender(spec, events.app(), volumes)),
        dump((std::filesystem::path(timing_clips().dir.path()) / (spec.name + ".units")).string()) {
    std::vector<std::string> args = {"recv", "--name", spec.name, "--duration", fmt::format("{:.1f}", listen_secs)};
    if (codec != 0) args.insert(args.end(), {"--dump", dump});
    rx = probe(args);
    const bool info = rx->wait_json("stream_info", 3s).has_value();
    EXPECT_TRUE(info);
    const bool counted = wait_receivers(*h, 1);
    EXPECT_TRUE(counted);
    ready = info && counted;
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
      // An instrumented receiver ended by its duration can print the frame of a unit whose
      // bytes it has not yet written out whole: that last one is left out of the capture.
      if (test_support::kTimeScale > 1.0 && c.lumas.size() + 1 == c.frames.size()) c.frames.pop_back();
      EXPECT_EQ(c.lumas.size(), c.frames.size());
    } else {
      for (auto& f : c.frames) c.lumas.push_back(f["luma"].get<double>());
    }
    return c;
  }
};

// The pts of each picture that turns white after a dark one.
inline std::vector<uint64_t> flash_onsets(const TimedOutput::Capture& c) {
  std::vector<uint64_t> out;
  for (size_t i = 1; i < c.frames.size() && i < c.lumas.size(); ++i)
    if (c.lumas[i] > 128 && c.lumas[i - 1] < 64) out.push_back(c.frames[i]["pts"].get<uint64_t>());
  return out;
}

// The pts of each first loud sample after a fifth of a second without one.
inline std::vector<uint64_t> beep_onsets(const TimedOutput::Capture& c) {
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
inline double ffmpeg_lineup_ms(const std::string& path) {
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
inline double worst_sync_ms(const std::vector<uint64_t>& flashes, const std::vector<uint64_t>& beeps,
                            double lineup_ms = 0.0) {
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

// The sync fixtures: each file, raw and H.264, and the beeps it puts on air.
struct SyncCase {
  const char* name;
  std::string TimingClips::*clip;
  uint8_t codec;
  size_t flashes;  // beeps on air
  // Judged against ffmpeg's own playback of the file rather than the source it was made
  // from: the file's streams were moved apart by its muxer.
  bool as_ffmpeg_plays = false;
};

inline void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }

inline const std::vector<SyncCase>& sync_cases() {
  static const std::vector<SyncCase> cases = {
      {"AacRaw", &TimingClips::aac, 0, 3},
      {"AacEncoded", &TimingClips::aac, 1, 3},
      {"SoundLaterRaw", &TimingClips::sound_later, 0, 3},
      {"SoundLaterEncoded", &TimingClips::sound_later, 1, 3},
      {"SoundEarlierRaw", &TimingClips::sound_earlier, 0, 3},
      {"SoundEarlierEncoded", &TimingClips::sound_earlier, 1, 3},
      {"StreamCopyCutRaw", &TimingClips::cut, 0, 3},
      {"StreamCopyCutEncoded", &TimingClips::cut, 1, 3},
      {"Mp3InMatroskaRaw", &TimingClips::mp3, 0, 3},
      {"OpusInMp4Raw", &TimingClips::opus, 0, 3},
      {"OpusInMp4Encoded", &TimingClips::opus, 1, 3},
      {"OpusInMatroskaRaw", &TimingClips::opus_mkv, 0, 3, true},
      {"OpusInMatroskaEncoded", &TimingClips::opus_mkv, 1, 3, true},
      {"Mp2InTransportStreamRaw", &TimingClips::mp2, 0, 3},
      {"Mp2InTransportStreamEncoded", &TimingClips::mp2, 1, 3},
  };
  return cases;
}

// A looping numbered clip as the receiver got it, from its first picture that is not idle
// black to the stop (the bye, or black): each picture against the source frame of its slot
// on one grid, and against the picture before it in the loop's order; the sound chunk by
// chunk.
struct LoopSteps {
  size_t pictures = 0;
  size_t off_grid = 0;         // pts not a whole number of intervals after the first
  size_t not_their_slot = 0;   // a picture that is not its slot's source frame
  size_t repeated = 0;         // the same source frame as the picture before it
  size_t missing = 0;          // source frames skipped between two pictures in a row
  uint64_t longest_step_ns = 0;
  size_t passes = 0;
  size_t chunks = 0;           // sound chunks judged
  size_t sound_faults = 0;     // a chunk not one chunk (seq and pts) after the one before
  std::string first_fault;     // where the first fault of any kind lies
};

// `first` and `last` are the source frame indices of one pass.
inline LoopSteps loop_steps(const TimedOutput::Capture& c, int first, int last) {
  LoopSteps s;
  const int pass = last - first + 1;
  const uint64_t bye_ns = c.byes.empty() ? UINT64_MAX : c.byes[0]["rx_ns"].get<uint64_t>();
  auto fault = [&](const std::string& what) {
    if (s.first_fault.empty()) s.first_fault = what;
  };
  size_t i = 0;
  while (i < c.frames.size() && i < c.lumas.size() && c.lumas[i] < 30.0) ++i;
  if (i >= c.frames.size() || i >= c.lumas.size()) {
    fault("no picture of the clip");
    return s;
  }
  const uint64_t base = c.frames[i]["pts"].get<uint64_t>();
  uint64_t prev_pts = base;
  std::optional<int> prev_index;
  for (; i < c.frames.size() && i < c.lumas.size(); ++i) {
    if (c.frames[i]["first_rx_ns"].get<uint64_t>() >= bye_ns) break;
    if (c.lumas[i] < 30.0) break;  // black at the stop
    const uint64_t pts = c.frames[i]["pts"].get<uint64_t>();
    ++s.pictures;
    const int n = numbered_index(c.lumas[i]);
    if ((pts - base) % kTimingFrameNs != 0) {
      ++s.off_grid;
      fault(fmt::format("picture {} is off the grid", i));
    } else {
      const uint64_t slot = (pts - base) / kTimingFrameNs;
      const int want = first + static_cast<int>(slot % static_cast<uint64_t>(pass));
      if (n != want) {
        ++s.not_their_slot;
        fault(fmt::format("slot {} shows frame {}, not {}", slot, n, want));
      }
      s.passes = std::max<size_t>(s.passes, slot / static_cast<uint64_t>(pass) + 1);
    }
    if (prev_index) {
      const int next = *prev_index == last ? first : *prev_index + 1;
      if (n == *prev_index) {
        ++s.repeated;
      } else if (n != next) {
        s.missing += static_cast<size_t>(((n - next) % pass + pass) % pass);
      }
    }
    prev_index = n;
    s.longest_step_ns = std::max(s.longest_step_ns, pts - prev_pts);
    prev_pts = pts;
  }
  for (size_t a = 1; a < c.audio.size(); ++a) {
    if (c.audio[a]["pts"].get<uint64_t>() < base || c.audio[a]["first_rx_ns"].get<uint64_t>() >= bye_ns) continue;
    if (c.audio[a - 1]["pts"].get<uint64_t>() < base) continue;
    ++s.chunks;
    const bool in_seq = c.audio[a]["seq"].get<uint64_t>() == c.audio[a - 1]["seq"].get<uint64_t>() + 1;
    const bool in_step = c.audio[a]["pts"].get<uint64_t>() - c.audio[a - 1]["pts"].get<uint64_t>() == kTimingChunkNs;
    if (!in_seq || !in_step) {
      ++s.sound_faults;
      fault(fmt::format("sound chunk {} is not one chunk after the one before", a));
    }
  }
  return s;
}

// The first black picture (luma as coded under 17) the receiver got at or after `t`.
inline std::optional<size_t> first_black_after(const TimedOutput::Capture& c, uint64_t t) {
  for (size_t i = 0; i < c.frames.size() && i < c.lumas.size(); ++i)
    if (c.frames[i]["first_rx_ns"].get<uint64_t>() >= t && c.lumas[i] < 17.0) return i;
  return std::nullopt;
}

}  // namespace outtest
