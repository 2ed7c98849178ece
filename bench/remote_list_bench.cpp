// The remote-control server answering "/list/scene" over 64 keep-alive loopback
// connections, with 500 items in the library. Bounded: each run lasts about two seconds.
// For the two-core figure: taskset -c 0,1 ./remote_list_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "remote/http_client.h"
#include "remote/server.h"
#include "support/remote_fixture.h"

using namespace vorn;

namespace {

std::uint16_t start_server() {
  // Started on the first call and shared by later ones. Port 0 means there is no listener.
  static const std::uint16_t port = bench::start_list_server(500);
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
        // The deadline is checked only between requests, so one begun just before it still
        // completes and is counted.
        while (std::chrono::steady_clock::now() < until) {
          auto r = conn.request("GET", "/list/scene");
          if (!r || r->status != 200) {
            errors.fetch_add(1);
            // A client gives up at its first failure, so errors can't exceed 64, and the rest of
            // the run has fewer connections loading the server.
            return;
          }
          done.fetch_add(1);
        }
      });
    }
    for (auto& t : clients) t.join();
    // The divisor is kRunTime in seconds, so the two must change together: 50,000 answers give
    // 25,000 per second.
    state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(done.load()) / 2.0);
    state.counters["errors"] = benchmark::Counter(static_cast<double>(errors.load()));
  }
}
BENCHMARK(BM_ListScenes64Connections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
