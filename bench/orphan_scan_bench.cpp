// The orphan scan as cleanup_orphans runs it with the library held. Target: 10,000
// directory entries in the three folders and 5,000 items take < 200 ms
// (BM_ScanOrphanFiles). BM_StatAndRealpathOnly makes the same stat and realpath calls on
// their own: the part of the scan spent in the file system.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "library/orphans.h"
#include "model/records.h"

namespace {

using namespace vorn;
namespace fs = std::filesystem;

// 2,500 in-scene items with proxy, peaks and thumbnail; 2,500 pool-only link items with
// their download (100 of them partial), and pool-only proxies, peaks and thumbnails.
struct Fixture {
  fs::path root;
  library::OrphanFolders folders;
  State state;

  Fixture() {
    char tmpl[] = "/tmp/vorn-orphan-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    folders = {(root / "proxy").string(), (root / "thumbs").string(), (root / "downloads").string()};
    for (const auto& f : {folders.proxies, folders.thumbnails, folders.downloads}) fs::create_directories(f);
    Scene scene;
    scene.id = "scene";
    for (int i = 0; i < 5000; ++i) {
      MediaItem m;
      m.id = new_uuid();
      const bool in_scene = i % 2 == 0;
      if (in_scene) {
        scene.media_ids.push_back(m.id);
        m.proxy_path = folders.proxies + "/" + m.id + "_proxy.mp4";
        touch(*m.proxy_path);
        touch(folders.thumbnails + "/" + m.id + ".jpg");
      } else {
        m.kind = MediaKind::you_tube;
        m.local_path = folders.downloads + "/" + m.id + (i % 50 == 1 ? ".webm.part" : ".webm");
        touch(*m.local_path);
        if (i % 4 == 1) touch(folders.proxies + "/" + m.id + "_proxy.mp4");
        else touch(folders.proxies + "/" + m.id + ".peaks.bin");
      }
      state.media.push_back(std::move(m));
    }
    state.scenes.push_back(std::move(scene));
  }
  ~Fixture() { fs::remove_all(root); }
  static void touch(const std::string& p) { std::ofstream(p) << 'x'; }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ScanOrphanFiles(benchmark::State& bs) {
  auto& f = fixture();
  std::size_t listed = 0;
  for (auto _ : bs) {
    auto files = library::scan_orphan_files(f.state, f.folders, false);
    listed = files.proxies.size() + files.peaks.size() + files.thumbnails.size() + files.downloads.size();
    benchmark::DoNotOptimize(files);
  }
  bs.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_ScanOrphanFiles)->Unit(benchmark::kMillisecond);

void BM_StatAndRealpathOnly(benchmark::State& bs) {
  auto& f = fixture();
  std::vector<std::string> entries;
  for (const auto& folder : {f.folders.proxies, f.folders.thumbnails, f.folders.downloads})
    for (const auto& e : fs::directory_iterator(folder)) entries.push_back(e.path().string());
  for (auto _ : bs) {
    struct stat sb {};
    for (const auto& e : entries) benchmark::DoNotOptimize(::stat(e.c_str(), &sb));
    for (const auto& m : f.state.media) {
      if (m.proxy_path) benchmark::DoNotOptimize(::stat(m.proxy_path->c_str(), &sb));
      if (!m.local_path) continue;
      char* real = ::realpath(m.local_path->c_str(), nullptr);
      benchmark::DoNotOptimize(real);
      std::free(real);
      benchmark::DoNotOptimize(::stat(m.local_path->c_str(), &sb));
    }
  }
  bs.counters["entries"] = static_cast<double>(entries.size());
}
BENCHMARK(BM_StatAndRealpathOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
