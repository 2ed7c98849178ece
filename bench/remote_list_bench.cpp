// The remote-control server answering "/list/scene" over 64 keep-alive loopback
// connections, with 500 items in the library. Bounded: each run lasts about two seconds.
// For the two-core figure: taskset -c 0,1 ./remote_list_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "remote/http_client.h"
#include "remote/server.h"

using namespace vorn;

namespace {

State library_of(int items) {
  State st;
  Scene scene;
  scene.id = new_uuid();
  scene.name = "Scene 1";
  for (int i = 0; i < items; ++i) {
    MediaItem m;
    m.id = new_uuid();
    m.name = "Clip " + std::to_string(i);
    m.duration_secs = 10.0 + i;
    st.media.push_back(m);
    scene.media_ids.push_back(m.id);
  }
  st.scenes.push_back(scene);
  st.scenes.push_back(Scene{new_uuid(), "Intro", {}, 8, 4});
  return st;
}

std::uint16_t start_server() {
  static std::uint16_t port = [] {
    rt::start();
    remote::ApiState api;
    api.state = std::make_shared<AsyncLocked<State>>(library_of(500));
    api.events = remote::EventSender::create();
    api.access = std::make_shared<remote::SharedAccessList>();
    auto fd = remote::open_listener("127.0.0.1", 0);
    if (!fd) return std::uint16_t(0);
    const auto p = remote::listener_port(*fd);
    rt::spawn(remote::serve(*fd, std::move(api)));
    return p;
  }();
  return port;
}

void BM_ListScenes64Connections(benchmark::State& state) {
  const std::uint16_t port = start_server();
  if (!port) {
    state.SkipWithError("no listener");
    return;
  }
  constexpr int kConnections = 64;
  constexpr auto kRunTime = std::chrono::seconds(2);
  for (auto _ : state) {
    std::atomic<long> done{0}, errors{0};
    const auto until = std::chrono::steady_clock::now() + kRunTime;
    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c) {
      clients.emplace_back([&] {
        testing::HttpConnection conn(port);
        while (std::chrono::steady_clock::now() < until) {
          auto r = conn.request("GET", "/list/scene");
          if (!r || r->status != 200) {
            errors.fetch_add(1);
            return;
          }
          done.fetch_add(1);
        }
      });
    }
    for (auto& t : clients) t.join();
    state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(done.load()) / 2.0);
    state.counters["errors"] = benchmark::Counter(static_cast<double>(errors.load()));
  }
}
BENCHMARK(BM_ListScenes64Connections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
