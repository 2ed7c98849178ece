// Soak: the kvq video output loops a 720p30 clip to kvq-probe for VORN_BENCH_SOAK_SECS (600)
// while wrk asks "/list/scene" of a remote-control server with 1,000 clips and an ffmpeg
// proxy encode runs beside it. Targets: resident memory at most 5 % above its size after the
// first tenth of the run (the first minute of a 10-minute run), no frame lost on the wire, no
// file descriptor growth. Run inside tests/netns-run.sh: the sender announces by multicast.
// A looping clip's resident size swings over each pass (the pictures in flight, the decoder's
// own, the next pass's first pictures): its size is the peak over the pass that follows the
// first tenth, and the growth is the peak after that pass against it. A single sample there
// could land on the dip at a loop restart, and the first pass holds no grabbed pictures yet.
// VORN_BENCH_SOAK_TRACE names a file that gets one line a second (seconds, resident, anonymous,
// heap in use and kept free, MiB), to tell a growth that levels off from one that keeps climbing.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "kvq/child.h"
#include "outputs/kvq_output.h"
#include "shell/headless.h"
#include "support/remote_fixture.h"
#include "support/testhost.h"

namespace {

using namespace vorn;
using namespace vorn::outputs;
using namespace std::chrono_literals;

double soak_secs() {
  const char* v = std::getenv("VORN_BENCH_SOAK_SECS");
  const double secs = v ? std::atof(v) : 600.0;
  return secs > 0 ? secs : 600.0;
}

double rss_mib() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Resident memory by kind (/proc/self/status): anonymous (heap, stacks), file-backed (code
// and mapped files), shared (the kvq ring), so a growth can be told apart.
struct RssParts {
  double anon_mib = 0, file_mib = 0, shmem_mib = 0;
};
RssParts rss_parts() {
  std::ifstream f("/proc/self/status");
  RssParts p;
  for (std::string key; f >> key;) {
    double kb = 0;
    if (key == "RssAnon:" && f >> kb) p.anon_mib = kb / 1024;
    else if (key == "RssFile:" && f >> kb) p.file_mib = kb / 1024;
    else if (key == "RssShmem:" && f >> kb) p.shmem_mib = kb / 1024;
    else f.ignore(1 << 10, '\n');
  }
  return p;
}

// What the allocator holds: bytes in use by the program, and free bytes it keeps in its
// arenas (growth of the second without the first is fragmentation, not a leak).
struct HeapUse {
  double in_use_mib = 0;
  double kept_free_mib = 0;
};
HeapUse heap_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return {static_cast<double>(m.uordblks + m.hblkhd) / (1 << 20), static_cast<double>(m.fordblks) / (1 << 20)};
}

// Allocator arenas in use (one per thread that allocated, up to glibc's cap).
size_t arena_count() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = ::open_memstream(&buf, &len);
  if (!f) return 0;
  ::malloc_info(0, f);
  std::fclose(f);
  size_t n = 0;
  for (const char* p = buf; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++n;
  std::free(buf);
  return n;
}

size_t open_fds() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

constexpr int kClipSecs = 10;

void BM_SoakLoopingClipUnderLoad(benchmark::State& state) {
  const double secs = soak_secs();
  testing::TempDir dir;
  const std::string clip = (dir.path() / "loop.mp4").string();
  const std::string make = fmt::format(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i sine=f=440:sample_rate=48000 "
      "-t {} -c:v libx264 -preset ultrafast -pix_fmt yuv420p '{}'",
      kClipSecs, clip);
  if (std::system(make.c_str()) != 0) {
    state.SkipWithError("ffmpeg could not make the clip");
    return;
  }
  const std::uint16_t port = bench::start_list_server(1000);
  for (auto _ : state) {
    shell::HeadlessShell app;
    const std::string name = fmt::format("bench-soak-{}", ::getpid());
    auto h = create_kvq_sender(KvqOutputSpec{.name = name, .width = 1280, .height = 720, .fec_n = 4}, &app,
                               std::make_shared<ClipVolumes>());
    // The receiver's lines (two a frame) go to a file: kept in this process they would
    // count as its growth.
    const std::string rx_lines = (dir.path() / "probe.jsonl").string();
    kvqtest::Child rx({"/bin/sh", "-c",
                       fmt::format("exec '{}' recv --name '{}' --rcvbuf 67108864 --duration {} > '{}'",
                                   kvqtest::tool("kvq-probe"), name, secs + 2, rx_lines)});
    auto stream_found = [&] {
      for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
           std::this_thread::sleep_for(20ms)) {
        std::ifstream f(rx_lines);
        for (std::string l; std::getline(f, l);)
          if (l.find("\"stream_info\"") != std::string::npos) return true;
      }
      return false;
    };
    if (!stream_found()) {
      state.SkipWithError("the receiver found no stream");
      return;
    }
    std::unique_ptr<kvqtest::Child> wrk, proxy;
    if (port && std::system("command -v wrk >/dev/null 2>&1") == 0)
      wrk = std::make_unique<kvqtest::Child>(std::vector<std::string>{
          "/bin/sh", "-c",
          fmt::format("exec wrk -t2 -c32 -d{}s http://127.0.0.1:{}/list/scene", static_cast<int>(secs) + 5, port)});
    // A proxy's encode, over and over until the run ends.
    proxy = std::make_unique<kvqtest::Child>(std::vector<std::string>{
        "/bin/sh", "-c",
        fmt::format("end=$(($(date +%s)+{})); while [ $(date +%s) -lt $end ]; do ffmpeg -nostdin -v error -y -i '{}' "
                    "-c:v libx264 -preset veryfast -crf 23 -c:a aac -b:a 128k -f mp4 /dev/null || exit 1; done",
                    static_cast<int>(secs), clip)});
    send_kvq_command_blocking(*h, KvqCommand::Play{PlayRequest{.path = clip, .id = "soak", .loop_enabled = true}});

    std::unique_ptr<FILE, int (*)(FILE*)> trace(nullptr, &std::fclose);
    if (const char* path = std::getenv("VORN_BENCH_SOAK_TRACE")) trace.reset(std::fopen(path, "w"));
    const auto start = std::chrono::steady_clock::now();
    const auto settle = start + std::chrono::milliseconds(static_cast<int64_t>(secs * 100));
    // One pass of the clip, or half of what is left in a short run.
    const auto base_until = settle + std::chrono::milliseconds(static_cast<int64_t>(
                                         std::min<double>(kClipSecs, secs * 0.45) * 1000));
    double base_rss = 0, max_rss = 0;
    size_t base_fds = 0, last_fds = 0;
    HeapUse base_heap, heap_at_max;
    RssParts base_parts, parts_at_max;
    while (std::chrono::steady_clock::now() < start + std::chrono::milliseconds(static_cast<int64_t>(secs * 1000))) {
      std::this_thread::sleep_for(1s);
      const double rss = rss_mib();
      const size_t fds = open_fds();
      const HeapUse heap = heap_use();
      last_fds = fds;
      if (trace) {
        const std::chrono::duration<double> at = std::chrono::steady_clock::now() - start;
        std::fprintf(trace.get(), "%.1f %.2f %.2f %.2f %.2f\n", at.count(), rss, rss_parts().anon_mib, heap.in_use_mib,
                     heap.kept_free_mib);
        std::fflush(trace.get());
      }
      const auto now = std::chrono::steady_clock::now();
      if (now < settle) {
        base_fds = fds;
        continue;  // the first tenth's own peaks are start-up, not growth
      }
      if (now < base_until || base_rss == 0) {
        if (base_fds == 0) base_fds = fds;
        if (rss > base_rss) {
          base_rss = rss;
          base_heap = heap;
          base_parts = rss_parts();
        }
        continue;
      }
      if (rss > max_rss) {
        heap_at_max = heap;
        parts_at_max = rss_parts();
      }
      max_rss = std::max(max_rss, rss);
    }
    send_kvq_command_blocking(*h, KvqCommand::Stop{});
    rx.wait_exit(10s);
    size_t lost = 0, frames = 0;
    std::ifstream lines(rx_lines);
    for (std::string l; std::getline(lines, l);) {
      auto j = kvqtest::Child::parse(l);
      if (!j.is_object()) continue;
      const std::string type = j.value("type", "");
      lost += type == "lost";
      frames += type == "frame" && !j["black"].get<bool>();
    }
    double rps = -1;
    if (wrk) {
      wrk->wait_exit(20s);
      for (const auto& l : wrk->out_lines())
        if (l.rfind("Requests/sec:", 0) == 0) rps = std::atof(l.c_str() + 13);
    }
    proxy->wait_exit(30s);
    h.reset();
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["frames_per_s"] = static_cast<double>(frames) / secs;
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["rss_base_mib"] = base_rss;
    state.counters["rss_growth_pct"] = base_rss > 0 && max_rss > 0 ? (max_rss - base_rss) / base_rss * 100 : 0;
    // The last count against the settled one: a remote client reconnecting holds one for a moment.
    state.counters["fd_growth"] = static_cast<double>(last_fds) - static_cast<double>(base_fds);
    state.counters["requests_per_s"] = rps;
    state.counters["heap_in_use_base_mib"] = base_heap.in_use_mib;
    state.counters["heap_in_use_at_max_mib"] = heap_at_max.in_use_mib;
    state.counters["heap_kept_free_base_mib"] = base_heap.kept_free_mib;
    state.counters["heap_kept_free_at_max_mib"] = heap_at_max.kept_free_mib;
    state.counters["rss_anon_base_mib"] = base_parts.anon_mib;
    state.counters["rss_anon_at_max_mib"] = parts_at_max.anon_mib;
    state.counters["rss_file_base_mib"] = base_parts.file_mib;
    state.counters["rss_file_at_max_mib"] = parts_at_max.file_mib;
    state.counters["rss_shmem_base_mib"] = base_parts.shmem_mib;
    state.counters["rss_shmem_at_max_mib"] = parts_at_max.shmem_mib;
    state.counters["arenas"] = static_cast<double>(arena_count());
  }
}
BENCHMARK(BM_SoakLoopingClipUnderLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
