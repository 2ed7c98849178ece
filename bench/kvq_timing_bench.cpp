// A clip's timing as a kvq receiver (kvq-probe over UDP, H.264 units decoded by ffmpeg)
// gets it from the video output at 64x48, raw (argument 0) and H.264 (1).
// BM_KvqSyncFixtures: each sync fixture of the timing tests played once (sound later or
// earlier than the picture, a stream-copy cut, AAC/MP3/Opus/MP2 priming); worst_ms is the
// worst |sound - picture| over their flashes and beeps by pts (target <= 5 ms).
// BM_KvqLoopJoints: 10 s of a 2 s loop (in 1.0, out 3.0 of a numbered clip); longest_gap_ms
// between the pts of two pictures in a row (target: one frame interval), repeated and
// missing pictures (target 0), sound_faults: chunks whose seq or pts is not one chunk after
// the one before (target 0).
// BM_KvqStopToBlack: a clip stopped 12 times mid-play; from the Stop to the first black
// picture's first datagram at the receiver, stop_median_ms and stop_worst_ms (target <= 34 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "outputs/timing_readback.h"

namespace {

using namespace outtest;

const char* codec_label(int64_t codec) { return codec == 0 ? "raw" : "H.264"; }

// Makes the timing tests' clips once. A clip ffmpeg cannot make (or was interrupted making:
// a short run stops the program there) ends that attempt at once, and every benchmark then
// skips with the reason rather than making the rest for nothing.
bool clips_ready(benchmark::State& state) {
  static std::optional<std::string> failure;
  if (!failure) {
    GTEST_FLAG_SET(throw_on_failure, true);
    try {
      timing_clips();
      failure = "";
    } catch (const std::exception& e) {
      failure = std::string("the clips could not be made: ") + e.what();
    }
    GTEST_FLAG_SET(throw_on_failure, false);
  }
  if (!failure->empty()) state.SkipWithError(failure->c_str());
  return failure->empty();
}

void BM_KvqSyncFixtures(benchmark::State& state) {
  vorn::rt::start();
  if (!clips_ready(state)) return;
  const auto codec = static_cast<uint8_t>(state.range(0));
  for (auto _ : state) {
    double worst = 0;
    size_t files = 0, pairs = 0;
    for (const SyncCase& k : sync_cases()) {
      if (k.codec != codec) continue;
      const std::string path = timing_clips().*(k.clip);
      TimedOutput o(codec, 5.0);
      if (!o.ready) {
        state.SkipWithError(fmt::format("no receiver for {}", k.name).c_str());
        return;
      }
      o.send(KvqCommand::Play{request("sync", path)});
      if (!o.events.wait("kvq-clip-ended", 1, 8s)) {
        state.SkipWithError(fmt::format("{} did not end", k.name).c_str());
        return;
      }
      o.send(KvqCommand::Stop{});
      const auto c = o.finish();
      const auto flashes = flash_onsets(c);
      const auto beeps = beep_onsets(c);
      if (flashes.size() != k.flashes || beeps.size() != k.flashes) {
        state.SkipWithError(fmt::format("{}: {} flashes and {} beeps, not {}", k.name, flashes.size(), beeps.size(),
                                        k.flashes).c_str());
        return;
      }
      worst = std::max(worst, worst_sync_ms(flashes, beeps, k.as_ffmpeg_plays ? ffmpeg_lineup_ms(path) : 0.0));
      ++files;
      pairs += flashes.size();
    }
    state.counters["worst_ms"] = worst;
    state.counters["files"] = static_cast<double>(files);
    state.counters["pairs"] = static_cast<double>(pairs);
  }
  state.SetLabel(codec_label(state.range(0)));
}
BENCHMARK(BM_KvqSyncFixtures)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_KvqLoopJoints(benchmark::State& state) {
  vorn::rt::start();
  if (!clips_ready(state)) return;
  const auto codec = static_cast<uint8_t>(state.range(0));
  constexpr int kFirst = 30, kLast = 89;  // in 1.0, out 3.0
  const std::string clip = timing_clips().numbered;
  for (auto _ : state) {
    TimedOutput o(codec, 13.0);
    if (!o.ready) {
      state.SkipWithError("no receiver");
      return;
    }
    PlayRequest r = request("loop", clip);
    r.loop_enabled = true;
    r.start_secs = r.in_secs = 1.0;
    r.end_secs = 3.0;
    o.send(KvqCommand::Play{r});
    std::this_thread::sleep_for(10s);
    o.send(KvqCommand::Stop{});
    const auto c = o.finish(15s);
    if (c.lumas.size() != c.frames.size()) {
      state.SkipWithError(fmt::format("{} pictures decoded of {} received", c.lumas.size(), c.frames.size()).c_str());
      return;
    }
    const LoopSteps s = loop_steps(c, kFirst, kLast);
    if (s.pictures == 0) {
      state.SkipWithError(s.first_fault.c_str());
      return;
    }
    state.counters["longest_gap_ms"] = static_cast<double>(s.longest_step_ns) / 1e6;
    state.counters["repeated"] = static_cast<double>(s.repeated);
    state.counters["missing"] = static_cast<double>(s.missing);
    state.counters["not_their_slot"] = static_cast<double>(s.not_their_slot);
    state.counters["off_grid"] = static_cast<double>(s.off_grid);
    state.counters["sound_faults"] = static_cast<double>(s.sound_faults);
    state.counters["sound_chunks"] = static_cast<double>(s.chunks);
    state.counters["pictures"] = static_cast<double>(s.pictures);
    state.counters["joints"] = static_cast<double>(s.passes > 0 ? s.passes - 1 : 0);
  }
  state.SetLabel(codec_label(state.range(0)));
}
BENCHMARK(BM_KvqLoopJoints)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_KvqStopToBlack(benchmark::State& state) {
  vorn::rt::start();
  if (!clips_ready(state)) return;
  const auto codec = static_cast<uint8_t>(state.range(0));
  constexpr int kStops = 12;
  const std::string clip = timing_clips().numbered;
  for (auto _ : state) {
    TimedOutput o(codec, kStops * 0.9 + 2.0);
    if (!o.ready) {
      state.SkipWithError("no receiver");
      return;
    }
    std::vector<uint64_t> stop_at;
    for (int i = 0; i < kStops; ++i) {
      o.send(KvqCommand::Play{request("stopped", clip)});
      // Stopped somewhere in a frame interval, 0.35 to 0.6 s in.
      std::this_thread::sleep_for(350ms + std::chrono::milliseconds(i * 23 % 250));
      stop_at.push_back(realtime_ns());
      o.send(KvqCommand::Stop{});
      std::this_thread::sleep_for(150ms);
    }
    const auto c = o.finish(15s);
    if (c.lumas.size() != c.frames.size()) {
      state.SkipWithError(fmt::format("{} pictures decoded of {} received", c.lumas.size(), c.frames.size()).c_str());
      return;
    }
    std::vector<double> stops;
    for (uint64_t t : stop_at) {
      // Only a stop with the clip on air just before it measures anything.
      bool on_air = false;
      for (size_t i = 0; i < c.frames.size(); ++i) {
        const uint64_t rx = c.frames[i]["first_rx_ns"].get<uint64_t>();
        if (rx < t && rx + 100'000'000ull >= t && c.lumas[i] >= 30.0) on_air = true;
      }
      const auto black = first_black_after(c, t);
      if (on_air && black) stops.push_back(static_cast<double>(c.frames[*black]["first_rx_ns"].get<uint64_t>() - t) / 1e6);
    }
    if (stops.empty()) {
      state.SkipWithError("no black after a stop");
      return;
    }
    std::sort(stops.begin(), stops.end());
    state.counters["stop_median_ms"] = stops[stops.size() / 2];
    state.counters["stop_worst_ms"] = stops.back();
    state.counters["stops"] = static_cast<double>(stops.size());
  }
  state.SetLabel(codec_label(state.range(0)));
}
BENCHMARK(BM_KvqStopToBlack)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
