// Adding a dropped file. Targets:
// - the add_local_media reply with a 2,000-item library: <= 20 ms, for a new item
//   (BM_AddNewFile: two holds, the save, the job start) and a reused one (BM_AddKnownFile);
//   the save alone (BM_SaveOnly, the same library) is most of it: its share is the ratio;
// - from the reply to the first "media-updated" of a 3 s 320x240 clip: <= 1 s
//   (BM_ReplyToFirstUpdate, through the test host with real ffprobe/ffmpeg).
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "model/app_state.h"
#include "commands.h"
#include "core/process.h"
#include "core/tools.h"
#include "prep/jobs.h"
#include "shell/headless.h"
#include "model/state_file.h"
#include "support/run_task.h"
#include "support/testhost.h"

namespace {

using namespace vorn;
namespace fs = std::filesystem;

// A HOME of its own, so the saves land in a scratch folder.
struct ScratchHome {
  std::string dir = [] {
    char tmpl[] = "/tmp/vorn-add-bench-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  ScratchHome() { ::setenv("HOME", dir.c_str(), 1); }
  ~ScratchHome() { fs::remove_all(dir); }
};

shell::HeadlessShell& headless() {
  static auto* sh = new shell::HeadlessShell();
  return *sh;
}

std::shared_ptr<AppState> app_with(int items) {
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
    m.fps_num = 30;
    m.fps_den = 1;
    m.tags = {"show"};
    m.available = true;
    s.media.push_back(std::move(m));
  }
  Scene scene;
  scene.id = new_uuid();
  scene.name = "Act 1";
  for (const auto& m : s.media) scene.media_ids.push_back(m.id);
  s.active_scene_id = scene.id;
  s.scenes.push_back(std::move(scene));
  auto app = std::make_shared<AppState>();
  app->library = std::make_shared<AsyncLocked<State>>(std::move(s));
  app->settings = std::make_shared<AsyncLocked<Settings>>();
  app->app_shell = &headless();
  return app;
}

Reply add(AppState& app, const std::string& path) {
  return test_support::run_task(
      find_command("add_local_media")->task_body(app, Args("add_local_media", {{"path", path}})));
}

void BM_AddNewFile(benchmark::State& st) {
  ScratchHome home;
  auto app = app_with(2000);
  int n = 0;
  for (auto _ : st) {
    // Missing files: their discovery jobs end at their first probe, off the clock.
    auto reply = add(*app, home.dir + "/drop-" + std::to_string(++n) + ".mp4");
    if (!reply) st.SkipWithError(reply.error().alternate().c_str());
  }
}
BENCHMARK(BM_AddNewFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

void BM_AddKnownFile(benchmark::State& st) {
  ScratchHome home;
  auto app = app_with(2000);
  for (auto _ : st) {
    auto reply = add(*app, "/srv/show/clip-1000.mov");
    if (!reply) st.SkipWithError(reply.error().alternate().c_str());
  }
}
BENCHMARK(BM_AddKnownFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveOnly(benchmark::State& st) {
  ScratchHome home;
  auto app = app_with(2000);
  auto lib = app->library->blocking_lock();
  for (auto _ : st) {
    auto saved = save_state(*lib);
    if (!saved) st.SkipWithError(saved.error().alternate().c_str());
  }
}
BENCHMARK(BM_SaveOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReplyToFirstUpdate(benchmark::State& st) {
  testing::TempDir home;
  const std::string clip = (home / "clip.mp4").string();
  ChildOptions make;
  make.argv = {find_tool("ffmpeg").value_or("ffmpeg"), "-v", "error", "-y", "-f", "lavfi", "-i",
               "testsrc=size=320x240:rate=30:duration=3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
               "yuv420p", clip};
  auto made = test_support::run_task(run_child(make));
  if (!made || !made->status.success()) {
    st.SkipWithError("ffmpeg could not make the clip");
    return;
  }
  testing::Host host(testing::HostOptions{.home = home.path().string(), .env = {{"TMPDIR", home.path().string()}}});
  host.start();
  int n = 0;
  for (auto _ : st) {
    st.PauseTiming();
    const std::string path = (home / ("clip-" + std::to_string(++n) + ".mp4")).string();
    fs::copy_file(clip, path);
    st.ResumeTiming();
    const int id = host.send("add_local_media", {{"path", path}});
    auto reply = host.wait_for([&](const nlohmann::json& l) { return l.contains("id") && l["id"] == id; },
                               std::chrono::seconds(10));
    const auto from = std::chrono::steady_clock::now();
    auto event = host.wait_event("media-updated", std::chrono::seconds(10));
    const auto took = std::chrono::steady_clock::now() - from;
    if (!reply || !event) {
      st.SkipWithError("no reply or no update");
      break;
    }
    st.SetIterationTime(std::chrono::duration<double>(took).count());
  }
}
BENCHMARK(BM_ReplyToFirstUpdate)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
