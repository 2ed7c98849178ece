// The library commands as the console runs them. Targets:
// - get_full_state over 1,000 items with 2,000 peaks each (~18 MB of reply): the library
//   is held < 10 ms (BM_FullStateHeldPart: the copy it makes while holding it), and the
//   whole reply takes < 150 ms (BM_GetFullState);
// - a scene command over 2,000 items: <= 30 ms (BM_RenameScene), most of it the save
//   (BM_SaveOnly, the same state written without a command around it);
// - a command that needs no library, sent behind 50 scene renames on 20,000 items through
//   the dispatcher: answered within 5 ms (BM_CommandBehindRenames; the renames' own time
//   and how long each holds the library for its text, BM_WriteRequestHeldPart).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "model/app_state.h"
#include "commands.h"
#include "library/scenes.h"
#include "player/player.h"
#include "shell/headless.h"
#include "model/state_file.h"
#include "support/run_task.h"

namespace {

using namespace vorn;

// A HOME of its own, so the saves land in a scratch folder.
struct ScratchHome {
  std::string dir = [] {
    char tmpl[] = "/tmp/vorn-library-bench-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  ScratchHome() { ::setenv("HOME", dir.c_str(), 1); }
  ~ScratchHome() { std::filesystem::remove_all(dir); }
};

// A show-sized library: every item with its peaks in memory, spread over eight scenes.
std::shared_ptr<AppState> app_with(int items, int peaks) {
  State s;
  for (int i = 0; i < items; ++i) {
    MediaItem m;
    m.id = new_uuid();
    m.name = "Clip " + std::to_string(i);
    m.source = "/srv/show/clip-" + std::to_string(i) + ".mov";
    m.local_path = m.source;
    m.thumbnail_path = "/srv/thumbs/" + m.id + ".jpg";
    m.duration_secs = 30.0 + i;
    m.width = 1920;
    m.height = 1080;
    m.tags = {"show", "act " + std::to_string(i % 5)};
    m.available = true;
    std::vector<float> p(static_cast<std::size_t>(peaks));
    for (std::size_t k = 0; k < p.size(); ++k) p[k] = static_cast<float>((k * 131 + i) % 977) / 976.0f;
    m.waveform_peaks = std::move(p);
    s.media.push_back(std::move(m));
  }
  for (int k = 0; k < 8; ++k) {
    Scene scene = library::make_scene("Act " + std::to_string(k + 1));
    for (int i = k; i < items; i += 8) scene.media_ids.push_back(s.media[static_cast<std::size_t>(i)].id);
    s.scenes.push_back(std::move(scene));
  }
  s.active_scene_id = s.scenes.front().id;
  auto app = std::make_shared<AppState>();
  app->library = std::make_shared<AsyncLocked<State>>(std::move(s));
  app->settings = std::make_shared<AsyncLocked<Settings>>();
  return app;
}

// The body the dispatcher's table holds for `name`.
TaskBody body_of(std::string_view name) { return find_command(name)->task_body; }

void BM_FullStateHeldPart(benchmark::State& st) {
  auto app = app_with(1000, 2000);
  auto lib = app->library->blocking_lock();
  for (auto _ : st) {
    std::vector<MediaItem> media = lib->media;
    std::vector<Scene> scenes = lib->scenes;
    std::optional<std::string> active = lib->active_scene_id;
    benchmark::DoNotOptimize(media);
    benchmark::DoNotOptimize(scenes);
    benchmark::DoNotOptimize(active);
  }
}
BENCHMARK(BM_FullStateHeldPart)->Unit(benchmark::kMillisecond);

void BM_GetFullState(benchmark::State& st) {
  auto app = app_with(1000, 2000);
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto reply = test_support::run_task(body_of("get_full_state")(*app, Args("get_full_state", nlohmann::json::object())));
    bytes = reply->size();
    benchmark::DoNotOptimize(reply);
  }
  st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetFullState)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenameScene(benchmark::State& st) {
  ScratchHome home;
  auto app = app_with(2000, 2000);
  const std::string id = app->library->blocking_lock()->scenes[3].id;
  int n = 0;
  for (auto _ : st) {
    auto reply = test_support::run_task(
        body_of("rename_scene")(*app, Args("rename_scene", {{"id", id}, {"name", "Act " + std::to_string(++n)}})));
    if (!reply) st.SkipWithError(reply.error().alternate().c_str());
  }
}
BENCHMARK(BM_RenameScene)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveOnly(benchmark::State& st) {
  ScratchHome home;
  auto app = app_with(2000, 2000);
  auto lib = app->library->blocking_lock();
  for (auto _ : st) {
    auto saved = save_state(*lib);
    if (!saved) st.SkipWithError(saved.error().alternate().c_str());
  }
}
BENCHMARK(BM_SaveOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteRequestHeldPart(benchmark::State& st) {
  ScratchHome home;
  auto app = app_with(static_cast<int>(st.range(0)), 0);
  auto lib = app->library->blocking_lock();
  for (auto _ : st) {
    StateWrite write = request_state_write(*lib);
    benchmark::DoNotOptimize(write);
  }
  wait_state_writes_done();
}
BENCHMARK(BM_WriteRequestHeldPart)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CommandBehindRenames(benchmark::State& st) {
  ScratchHome home;
  static shell::HeadlessShell shell;
  auto app = app_with(20000, 0);
  app->player = std::make_shared<AsyncLocked<LocalPlayer>>(MpvHandle{});
  shell.manage(app);
  const std::string id = app->library->blocking_lock()->scenes[3].id;
  std::vector<double> answer_ms, renames_ms;
  int n = 0;
  for (auto _ : st) {
    std::atomic<int> renamed{0};
    std::promise<void> all_renamed;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) {
      app_invoke_handler(shell, "rename_scene", {{"id", id}, {"name", "Act " + std::to_string(++n)}},
                         [&](Result<std::string>) {
                           if (++renamed == 50) all_renamed.set_value();
                         });
    }
    std::promise<std::chrono::steady_clock::time_point> answered;
    const auto asked = std::chrono::steady_clock::now();
    app_invoke_handler(shell, "get_playback_state", nlohmann::json::object(),
                       [&](Result<std::string>) { answered.set_value(std::chrono::steady_clock::now()); });
    const auto at = answered.get_future().get();
    all_renamed.get_future().wait();
    answer_ms.push_back(std::chrono::duration<double, std::milli>(at - asked).count());
    renames_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  wait_state_writes_done();
  std::sort(answer_ms.begin(), answer_ms.end());
  st.counters["answer_median_ms"] = answer_ms[answer_ms.size() / 2];
  st.counters["answer_max_ms"] = answer_ms.back();
  std::sort(renames_ms.begin(), renames_ms.end());
  st.counters["renames_median_ms"] = renames_ms[renames_ms.size() / 2];
}
BENCHMARK(BM_CommandBehindRenames)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
