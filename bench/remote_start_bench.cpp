// "/start/{id}" over a loopback keep-alive connection: 1,000 requests per run against a
// 500-item library, with threads draining the three output queues as the outputs would.
// Reports the median and 99th percentile reply time; the target is p99 <= 5 ms on 2 cores:
//   taskset -c 0,1 ./remote_start_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "outputs/handles.h"
#include "remote/http_client.h"
#include "remote/server.h"

using namespace vorn;

namespace {

constexpr int kItems = 500;
constexpr int kRequests = 1000;

// Every fourth item is audio, so 500 items give 125 audio and 375 video. Durations cycle from 10
// to 29 seconds, and the paths name no real media.
State library_of(int items) {
  State st;
  for (int i = 0; i < items; ++i) {
    MediaItem m;
    m.id = new_uuid();
    m.name = "Clip " + std::to_string(i);
    m.kind = i % 4 == 0 ? MediaKind::local_audio : MediaKind::local_video;
    m.local_path = "/nonexistent/clip-" + std::to_string(i) + ".mp4";
    m.duration_secs = 10.0 + i % 20;  // no titles
    m.in_marker_secs = 1.0;
    st.media.push_back(m);
  }
  return st;
}

template <class T>
void drain_forever(Receiver<T> rx) {
  // The thread owns the receiver and discards what it takes until recv yields nothing, which keeps
  // a bounded queue from filling up during the run. It is detached, so nothing waits for it.
  std::thread([rx = std::move(rx)]() mutable {
    while (rx.recv()) {
    }
  }).detach();
}

// A kvq handle with no sender: the control routes use only its queue and override map.
std::shared_ptr<outputs::KvqOutputHandle> drained_kvq_handle() {
  auto [tx, rx] = bounded_channel<outputs::KvqCommand>(outputs::kCommandQueueCapacity);
  drain_forever(std::move(rx));
  return std::make_shared<outputs::KvqOutputHandle>(
      outputs::KvqOutputHandle{.commands = std::move(tx), .loop_overrides = std::make_shared<outputs::LoopOverrides>()});
}

struct Server {
  // Stays 0 when the listener could not be opened, which the benchmark checks before using ids.
  std::uint16_t port = 0;
  std::vector<std::string> ids;
};

const Server& start_server() {
  static Server server = [] {
    Server s;
    rt::start();
    remote::ApiState api;
    State lib = library_of(kItems);
    // The ids are copied out before the library is moved into the shared state, since lib can't be
    // relied on afterwards.
    for (const auto& m : lib.media) s.ids.push_back(m.id);
    api.library = std::make_shared<AsyncLocked<State>>(std::move(lib));
    api.events = remote::EventSender::create();
    api.access = std::make_shared<remote::SharedAccessList>();
    auto [ndi, ndi_rx] = outputs::new_ndi_handle();
    drain_forever(std::move(ndi_rx));
    api.ndi = ndi;
    // Video and audio get separate handles, each with its own queue and draining thread.
    api.kvq_video = drained_kvq_handle();
    api.kvq_audio = drained_kvq_handle();
    auto fd = remote::open_listener("127.0.0.1", 0);
    if (!fd) return s;
    s.port = remote::listener_port(*fd);
    rt::spawn(remote::serve(*fd, std::move(api)));
    return s;
  }();
  return server;
}

void BM_StartById1000(benchmark::State& state) {
  const Server& server = start_server();
  if (!server.port) {
    state.SkipWithError("no listener");
    return;
  }
  std::vector<double> ms;
  ms.reserve(kRequests);
  long errors = 0;
  for (auto _ : state) {
    // Connected before the first time stamp, so connection setup isn't in any sample.
    testing::HttpConnection conn(server.port);
    for (int i = 0; i < kRequests; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      // The index wraps around the library: with 500 ids, requests 0 and 500 start the same item,
      // and each item is started twice.
      auto r = conn.request("GET", "/start/" + server.ids[static_cast<std::size_t>(i) % server.ids.size()]);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      // A failed request is counted here, but its time stays among the samples, so read the
      // percentiles together with errors.
      if (!r || r->status != 200) ++errors;
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  // For 1,000 sorted samples this is index 990, the tenth largest, and the median above is index
  // 500.
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
  state.counters["errors"] = static_cast<double>(errors);
}
BENCHMARK(BM_StartById1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
