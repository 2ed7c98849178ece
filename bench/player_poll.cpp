// The player view's poll pair (get_playback_position, then get_playback_state) through the
// dispatcher while the real libmpv plays a clip, and how long a poll waits for the player
// lock while a seek_media holds it. Targets: p99 <= 2 ms per pair, <= 5 ms behind a seek.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <future>
#include <vector>

#include "model/app_state.h"
#include "commands.h"
#include "player/player.h"
#include "shell/headless.h"
#include "support/testhost.h"

namespace {

using Clock = std::chrono::steady_clock;

// A real player with a generated 30 s clip, wired into an AppState that the headless shell
// manages, so commands take the dispatcher's path. A failed setup step that is checked aborts the
// process, as there would be nothing to measure.
struct Playing {
  vorn::testing::TempDir dir;
  vorn::shell::HeadlessShell shell;
  std::shared_ptr<vorn::AppState> app = std::make_shared<vorn::AppState>();

  Playing() {
    const auto clip = (dir / "clip.mp4").string();
    const std::string make = "ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=d=30:s=320x180:r=25 -c:v libx264 "
                             "-pix_fmt yuv420p '" + clip + "' </dev/null";
    if (std::system(make.c_str()) != 0) std::abort();
    // libmpv requires the C numeric locale, so this must come before the player is created.
    std::setlocale(LC_NUMERIC, "C");
    auto h = vorn::create_local_player();
    if (!h.ok()) std::abort();
    (void)h->set_text("vo", "null");
    (void)h->set_text("ao", "null");
    const std::string load[] = {"loadfile", clip};
    if (h->command(load)) std::abort();
    // The handle is configured and loaded while this function still owns it; from here on it is
    // reached through the lock.
    app->player = std::make_shared<vorn::AsyncLocked<vorn::LocalPlayer>>(std::move(h).value());
    // The clip was loaded directly on the handle and not by a command, so the playing state is set
    // by hand.
    app->player->blocking_lock()->state = vorn::PlaybackState::playing;
    shell.manage(app);
  }

  // Starts a command; the future holds its answer.
  std::future<vorn::Result<std::string>> start(const char* cmd, nlohmann::json args = nlohmann::json::object()) {
    // The promise is shared so that the callback can be copied and can outlive this call. It
    // accepts one answer only; a second set_value would throw.
    auto done = std::make_shared<std::promise<vorn::Result<std::string>>>();
    auto answer = done->get_future();
    vorn::app_invoke_handler(shell, cmd, std::move(args), [done](vorn::Result<std::string> r) { done->set_value(std::move(r)); });
    return answer;
  }
};

// Built on first use, ahead of the timed loop, and shared by both benchmarks. It is never deleted,
// so no player teardown runs during static destruction.
Playing& playing() {
  static Playing* p = new Playing();
  return *p;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Sorts the caller's samples in place and needs at least one. For 2,000 samples the median is
// index 1,000 and p99 index 1,980; for 200 they are 100 and 198.
void report(benchmark::State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
  state.counters["max_ms"] = ms.back();
}

void BM_PollPair(benchmark::State& state) {
  auto& p = playing();
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < 2000; ++i) {
      const auto t0 = Clock::now();
      auto pos = p.start("get_playback_position");
      // The second command starts only after the first has answered, so a sample is the sum of two
      // round trips.
      pos.wait();
      auto st = p.start("get_playback_state");
      st.wait();
      ms.push_back(ms_since(t0));
    }
  }
  report(state, ms);
}

void BM_PollBehindSeek(benchmark::State& state) {
  auto& p = playing();
  std::vector<double> ms;
  double target = 0;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      // Steps through 1.5, 3.0 and so on up to 25.5, then back to 0, which keeps each seek inside
      // the 30 s clip and makes it a real move.
      target = target >= 25 ? 0 : target + 1.5;
      auto seek = p.start("seek_media", {{"secs", target}});
      // The clock starts once the seek has been handed over, so the sample covers the state poll
      // alone, including any wait behind the seek.
      const auto t0 = Clock::now();
      auto st = p.start("get_playback_state");
      st.wait();
      ms.push_back(ms_since(t0));
      // Finishing the seek before the next round keeps seeks from piling up.
      seek.wait();
    }
  }
  report(state, ms);
}

}  // namespace

// The sampling loop is inside the benchmark, so one iteration suffices; the per-poll figures are
// in the counters, while the reported time covers the whole loop.
BENCHMARK(BM_PollPair)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PollBehindSeek)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
