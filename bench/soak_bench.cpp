// Soak: a show's worth of the outputs for VORN_BENCH_SOAK_SECS (120; 1,800 for the full
// figure): the kvq video output loops a 4 s 720p30 clip to kvq-probe and every 6 s is fired
// one of 50 distinct clips (each file once per round of 50, the loop taken up again after
// it), the kvq audio output mixes four sound clips in turn to a second receiver, wrk asks
// "/list/scene" of a remote-control server with 1,000 clips, and a proxy job of the
// program's own (ffmpeg under a job lock) transcodes the clip over and over. Targets:
// resident memory at the end within 5 % of its size at minute 3 (or at a tenth of a shorter
// run), no frame lost on the wire, no file descriptor growth. Run inside tests/netns-run.sh:
// the senders announce by multicast.
// Every minute a line "[soak] minute N: ..." goes to standard error: the curve, to tell a
// growth that levels off from one that keeps climbing.
// rss_growth_pct is the older figure: the peak after one pass beyond the first tenth against
// the peak over that pass (a looping clip's size swings over each pass).
// VORN_BENCH_SOAK_TRACE names a file that gets one line a second (seconds, resident, anonymous,
// heap in use and kept free, MiB).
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
#include <optional>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "kvq/child.h"
#include "outputs/kvq_output.h"
#include "shell/headless.h"
#include "support/remote_fixture.h"
#include "support/testhost.h"
#include "prep/proxy.h"
#include "tests/support/run_task.h"

namespace {

using namespace vorn;
using namespace vorn::outputs;
using namespace std::chrono_literals;

double soak_secs() {
  const char* v = std::getenv("VORN_BENCH_SOAK_SECS");
  const double secs = v ? std::atof(v) : 120.0;
  return secs > 0 ? secs : 120.0;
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

constexpr int kClipSecs = 4;
constexpr int kFiredClips = 50;
constexpr int kSoundClips = 4;
constexpr auto kFireEvery = 6s;
constexpr auto kLoopAfterFire = 3s;  // a fired clip lasts 2 s, then black until the loop
constexpr auto kMixEvery = 2s;
constexpr double kReferenceSecs = 180;  // minute 3

bool run_ffmpeg_cmd(const std::string& args) {
  return std::system(("ffmpeg -nostdin -v error -y " + args).c_str()) == 0;
}

// The clips of the run: the looping clip, 50 distinct short clips (each its own picture) and
// four sounds. Made four at a time.
bool make_media(const std::filesystem::path& dir) {
  if (!run_ffmpeg_cmd(fmt::format("-f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i sine=f=440:sample_rate=48000 "
                                  "-t {} -c:v libx264 -preset ultrafast -pix_fmt yuv420p '{}'",
                                  kClipSecs, (dir / "loop.mp4").string())))
    return false;
  for (int k = 0; k < kSoundClips; ++k)
    if (!run_ffmpeg_cmd(fmt::format("-f lavfi -i 'sine=f={}:sample_rate=48000:d=3' -ac 2 '{}'", 300 + 110 * k,
                                    (dir / fmt::format("sound{}.wav", k)).string())))
      return false;
  const std::string fired = fmt::format(
      "seq 0 {} | xargs -P4 -I{{}} sh -c \"ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x360:rate=30 "
      "-f lavfi -i sine=f=660:sample_rate=48000 -t 2 -vf hue=h={{}}*7 -c:v libx264 -preset ultrafast "
      "-pix_fmt yuv420p '{}/fired{{}}.mp4'\"",
      kFiredClips - 1, dir.string());
  return std::system(fired.c_str()) == 0;
}

struct Sample {
  double rss = 0;
  RssParts parts;
  HeapUse heap;
};

Sample sample() { return {rss_mib(), rss_parts(), heap_use()}; }

// The receiver's lines (two a frame) go to a file: kept in this process they would count as
// its growth.
std::unique_ptr<kvqtest::Child> probe_to_file(const std::string& name, double secs, const std::string& lines) {
  return std::make_unique<kvqtest::Child>(std::vector<std::string>{
      "/bin/sh", "-c",
      fmt::format("exec '{}' recv --name '{}' --rcvbuf 67108864 --duration {} > '{}'", kvqtest::tool("kvq-probe"), name,
                  secs, lines)});
}

bool stream_found(const std::string& lines) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    std::ifstream f(lines);
    for (std::string l; std::getline(f, l);)
      if (l.find("\"stream_info\"") != std::string::npos) return true;
  }
  return false;
}

void BM_SoakLoopingClipUnderLoad(benchmark::State& state) {
  const double secs = soak_secs();
  testing::TempDir dir;
  if (!make_media(dir.path())) {
    state.SkipWithError("ffmpeg could not make the clips");
    return;
  }
  const std::string clip = (dir.path() / "loop.mp4").string();
  const std::uint16_t port = bench::start_list_server(1000);
  for (auto _ : state) {
    shell::HeadlessShell app;
    const std::string name = fmt::format("bench-soak-{}", ::getpid());
    const std::string audio_name = name + " Audio";
    auto volumes = std::make_shared<ClipVolumes>();
    auto h = create_kvq_sender(KvqOutputSpec{.name = name, .width = 1280, .height = 720, .fec_n = 4}, &app, volumes);
    auto audio = create_kvq_sender(KvqOutputSpec{.name = audio_name, .audio_only = true}, &app, volumes);
    const std::string rx_lines = (dir.path() / "probe.jsonl").string();
    const std::string audio_lines = (dir.path() / "probe-audio.jsonl").string();
    auto rx = probe_to_file(name, secs + 2, rx_lines);
    auto audio_rx = probe_to_file(audio_name, secs + 2, audio_lines);
    if (!stream_found(rx_lines) || !stream_found(audio_lines)) {
      state.SkipWithError("a receiver found no stream");
      return;
    }
    std::unique_ptr<kvqtest::Child> wrk;
    if (port && std::system("command -v wrk >/dev/null 2>&1") == 0)
      wrk = std::make_unique<kvqtest::Child>(std::vector<std::string>{
          "/bin/sh", "-c",
          fmt::format("exec wrk -t2 -c32 -d{}s http://127.0.0.1:{}/list/scene", static_cast<int>(secs) + 5, port)});

    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::milliseconds(static_cast<int64_t>(secs * 1000));
    // The program's proxy job, over and over until the run ends.
    std::atomic<bool> done{false};
    std::atomic<int> proxies{0}, proxy_failures{0};
    std::thread proxy_job([&] {
      const std::string folder = (dir.path() / "proxy").string();
      while (!done) {
        auto made = test_support::run_task(prep::make_proxy("soak", clip, folder, "libx264", 640, 360, prep::ProxyReuse::Never));
        ++(made ? proxies : proxy_failures);
        if (!made) std::this_thread::sleep_for(1s);
      }
    });

    auto play_loop = [&] {
      send_kvq_command_blocking(*h, KvqCommand::Play{PlayRequest{.path = clip, .id = "soak", .loop_enabled = true}});
    };
    play_loop();
    std::unique_ptr<FILE, int (*)(FILE*)> trace(nullptr, &std::fclose);
    if (const char* path = std::getenv("VORN_BENCH_SOAK_TRACE")) trace.reset(std::fopen(path, "w"));
    const auto settle = start + std::chrono::milliseconds(static_cast<int64_t>(secs * 100));
    const auto reference_at = start + std::chrono::milliseconds(static_cast<int64_t>(
                                          std::min(kReferenceSecs, secs * 0.1) * 1000));
    // One pass of the clip, or half of what is left in a short run.
    const auto base_until = settle + std::chrono::milliseconds(static_cast<int64_t>(
                                         std::min<double>(kClipSecs, secs * 0.45) * 1000));
    double base_rss = 0, max_rss = 0;
    size_t base_fds = 0, last_fds = 0;
    HeapUse base_heap, heap_at_max;
    RssParts base_parts, parts_at_max;
    std::optional<Sample> reference;
    Sample last;
    int fires = 0, mixes = 0, minute = 0;
    auto next_fire = start + kFireEvery;
    auto loop_due = std::chrono::steady_clock::time_point::max();  // none due
    auto next_mix = start + kMixEvery;
    auto next_sample = start + 1s;
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_until(std::min({next_fire, next_mix, next_sample, loop_due}));
      auto now = std::chrono::steady_clock::now();
      if (now >= next_fire) {
        const std::string fired = (dir.path() / fmt::format("fired{}.mp4", fires % kFiredClips)).string();
        send_kvq_command_blocking(*h, KvqCommand::Play{PlayRequest{.path = fired, .id = fmt::format("f{}", fires % kFiredClips)}});
        ++fires;
        next_fire += kFireEvery;
        loop_due = now + kLoopAfterFire;
      }
      if (now >= loop_due) {
        play_loop();
        loop_due = std::chrono::steady_clock::time_point::max();
      }
      if (now >= next_mix) {
        const int k = mixes % kSoundClips;
        const std::string id = fmt::format("m{}", mixes % 8);
        volumes->with([&](auto& m) { m[id] = 0.5; });
        send_kvq_command_blocking(
            *audio, KvqCommand::Mix{MixRequest{.path = (dir.path() / fmt::format("sound{}.wav", k)).string(), .id = id}});
        if (mixes % 3 == 2) send_kvq_command_blocking(*audio, KvqCommand::StopMix{fmt::format("m{}", (mixes + 7) % 8)});
        ++mixes;
        next_mix += kMixEvery;
      }
      if (now < next_sample) continue;
      next_sample += 1s;
      last = sample();
      const double rss = last.rss;
      const size_t fds = open_fds();
      last_fds = fds;
      const std::chrono::duration<double> at = now - start;
      if (trace) {
        std::fprintf(trace.get(), "%.1f %.2f %.2f %.2f %.2f\n", at.count(), rss, last.parts.anon_mib,
                     last.heap.in_use_mib, last.heap.kept_free_mib);
        std::fflush(trace.get());
      }
      if (static_cast<int>(at.count() / 60) > minute) {
        minute = static_cast<int>(at.count() / 60);
        std::fprintf(stderr, "[soak] minute %d: rss %.1f MiB (anon %.1f, file %.1f, shmem %.1f), heap in use %.1f, kept free %.1f\n",
                     minute, rss, last.parts.anon_mib, last.parts.file_mib, last.parts.shmem_mib, last.heap.in_use_mib,
                     last.heap.kept_free_mib);
      }
      if (!reference && now >= reference_at) reference = last;
      if (now < settle) {
        base_fds = fds;
        continue;  // the first tenth's own peaks are start-up, not growth
      }
      if (now < base_until || base_rss == 0) {
        if (base_fds == 0) base_fds = fds;
        if (rss > base_rss) {
          base_rss = rss;
          base_heap = last.heap;
          base_parts = last.parts;
        }
        continue;
      }
      if (rss > max_rss) {
        heap_at_max = last.heap;
        parts_at_max = last.parts;
      }
      max_rss = std::max(max_rss, rss);
    }
    send_kvq_command_blocking(*h, KvqCommand::Stop{});
    send_kvq_command_blocking(*audio, KvqCommand::Stop{});
    done = true;
    proxy_job.join();
    rx->wait_exit(10s);
    audio_rx->wait_exit(10s);
    size_t lost = 0, frames = 0, audio_chunks = 0;
    std::ifstream lines(rx_lines);
    for (std::string l; std::getline(lines, l);) {
      auto j = kvqtest::Child::parse(l);
      if (!j.is_object()) continue;
      const std::string type = j.value("type", "");
      lost += type == "lost";
      frames += type == "frame" && !j["black"].get<bool>();
    }
    std::ifstream alines(audio_lines);
    for (std::string l; std::getline(alines, l);) audio_chunks += l.find("\"type\":\"audio\"") != std::string::npos;
    double rps = -1;
    if (wrk) {
      wrk->wait_exit(20s);
      for (const auto& l : wrk->out_lines())
        if (l.rfind("Requests/sec:", 0) == 0) rps = std::atof(l.c_str() + 13);
    }
    audio.reset();
    h.reset();
    const double ref_rss = reference ? reference->rss : 0;
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["fires"] = fires;
    state.counters["mixes"] = mixes;
    state.counters["audio_chunks"] = static_cast<double>(audio_chunks);
    state.counters["proxies"] = proxies.load();
    state.counters["proxy_failures"] = proxy_failures.load();
    state.counters["rss_ref_mib"] = ref_rss;
    state.counters["rss_end_mib"] = last.rss;
    state.counters["rss_end_growth_pct"] = ref_rss > 0 ? (last.rss - ref_rss) / ref_rss * 100 : 0;
    state.counters["heap_in_use_ref_mib"] = reference ? reference->heap.in_use_mib : 0;
    state.counters["heap_in_use_end_mib"] = last.heap.in_use_mib;
    state.counters["rss_anon_ref_mib"] = reference ? reference->parts.anon_mib : 0;
    state.counters["rss_anon_end_mib"] = last.parts.anon_mib;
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
