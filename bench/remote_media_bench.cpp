// The remote-control media routes: "/files" admission over a library of 1,000 items on
// tmpfs, a 256 MiB file over loopback (throughput and resident-memory growth), the preview
// still's conversion and encoding, and publishing on the event broadcast with 200
// subscriptions (parked readers, and readers that never take anything).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "remote/files.h"
#include "remote/http_client.h"
#include "remote/preview_route.h"
#include "remote/server.h"
#include "support/testhost.h"

using namespace vorn;

namespace {

namespace fs = std::filesystem;

// A folder on tmpfs, removed when the program ends.
const fs::path& shm_folder() {
  static struct Folder {
    fs::path path;
    Folder() {
      char tmpl[] = "/dev/shm/vorn-bench.XXXXXX";
      path = ::mkdtemp(tmpl);
    }
    ~Folder() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } folder;
  return folder.path;
}

// 1,000 items, each with a local file, a proxy and a thumbnail that exist.
std::vector<std::string> thousand_items_paths() {
  const fs::path& root = shm_folder();
  fs::create_directories(root / "media");
  fs::create_directories(root / "proxy");
  fs::create_directories(root / "thumbnails");
  std::vector<std::string> paths;
  for (int i = 0; i < 1000; ++i) {
    for (const fs::path& p : {root / "media" / ("clip " + std::to_string(i) + ".mp4"),
                              root / "proxy" / (std::to_string(i) + "_proxy.mp4"),
                              root / "thumbnails" / (std::to_string(i) + ".jpg")}) {
      std::ofstream(p) << "x";
      paths.push_back(p.string());
    }
  }
  return paths;
}

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

void BM_AdmissionOf1000Items(benchmark::State& state) {
  static const std::vector<std::string> paths = thousand_items_paths();
  // The last thumbnail (every stored path looked at before it matches) or a file of no item.
  const bool match = state.range(0) == 1;
  const fs::path stray = shm_folder() / "stray.mp4";
  if (!match) std::ofstream(stray) << "x";
  const std::string asked = match ? paths.back() : stray.string();
  for (auto _ : state) {
    auto opened = remote::open_requested(asked);
    const bool admitted = opened && remote::is_library_file(*opened, paths);
    if (admitted != match) {
      state.SkipWithError("wrong admission");
      return;
    }
    benchmark::DoNotOptimize(admitted);
  }
  state.SetLabel(match ? "last thumbnail" : "no item");
}
BENCHMARK(BM_AdmissionOf1000Items)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_File256MiBOverLoopback(benchmark::State& state) {
  constexpr std::size_t kBytes = 256u << 20;
  const fs::path file = shm_folder() / "big.mp4";
  {
    std::ofstream out(file, std::ios::binary);
    std::string chunk(1 << 20, 'v');
    for (std::size_t i = 0; i < kBytes / chunk.size(); ++i) out << chunk;
  }
  rt::start();
  State lib;
  MediaItem m;
  m.id = "big";
  m.local_path = file.string();
  lib.media.push_back(m);
  remote::ApiState api;
  api.library = std::make_shared<AsyncLocked<State>>(std::move(lib));
  api.events = remote::EventSender::create();
  api.access = std::make_shared<remote::SharedAccessList>();
  auto fd = remote::open_listener("127.0.0.1", 0);
  if (!fd) {
    state.SkipWithError("no listener");
    return;
  }
  const auto port = remote::listener_port(*fd);
  rt::spawn(remote::serve(*fd, std::move(api)));

  std::vector<char> sink(256 * 1024);
  auto fetch = [&] {
    testing::HttpConnection c(port);
    c.send_raw("GET /files" + file.string() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::size_t got = 0;
    while (got < kBytes) {
      const ssize_t n = ::recv(c.fd(), sink.data(), sink.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got >= kBytes;
  };
  fetch();  // the first use of the runtime's threads and buffers is not growth
  long growth = 0;
  for (auto _ : state) {
    const long before = resident_bytes();
    const bool whole = fetch();
    growth = std::max(growth, resident_bytes() - before);
    if (!whole) {
      state.SkipWithError("short answer");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  state.counters["rss_growth_KiB"] = static_cast<double>(growth) / 1024.0;
}
BENCHMARK(BM_File256MiBOverLoopback)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PreviewConvertAndEncode(benchmark::State& state) {
  engine::PreviewSlot slot;
  engine::PreviewFrame frame;
  frame.data.resize(engine::kPreviewBytes);
  for (std::size_t i = 0; i < frame.data.size(); ++i) frame.data[i] = static_cast<std::uint8_t>(i * 7 + i / 160);
  slot.store(std::move(frame));
  for (auto _ : state) {
    auto jpeg = remote::preview_still(&slot);
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(BM_PreviewConvertAndEncode)->Unit(benchmark::kMicrosecond);

rt::Task<void> parked_reader(remote::EventSubscription sub, std::shared_ptr<std::atomic<bool>> stop) {
  while (!stop->load()) {
    auto next = co_await sub.recv();
    if (std::holds_alternative<remote::ChannelClosed>(next)) co_return;
  }
}

// 10,000 publishes; the subscriptions either have a task parked in recv each (woken by
// every publish) or never read at all.
void BM_Publish10000With200Subscribers(benchmark::State& state) {
  rt::start();
  const bool parked = state.range(0) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto events = remote::EventSender::create();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::vector<remote::EventSubscription> idle;
    for (int i = 0; i < 200; ++i) {
      if (parked) rt::spawn(parked_reader(events.subscribe(), stop));
      else idle.push_back(events.subscribe());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the readers park
    state.ResumeTiming();
    for (int i = 0; i < 10000; ++i) (void)events.publish(R"({"event":"stop"})");
    state.PauseTiming();
    stop->store(true);
    (void)events.publish("end");
    idle.clear();
    state.ResumeTiming();
  }
  state.SetLabel(parked ? "parked readers" : "never read");
}
BENCHMARK(BM_Publish10000With200Subscribers)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
