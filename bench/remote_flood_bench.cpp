// How fast the console (loopback) and an approved client are answered while strangers hold
// every connection place they can get: one stranger tries 600 connections and 40 more try
// 16 each. Target: each answer within 100 ms. Needs root in a private network namespace
// (it puts 10.55.0.0/24 on lo): tests/netns-run.sh ./remote_flood_bench
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <thread>

#include "remote/http_client.h"  // the test client (tests/ comes first on the path)
#include "remote/access.h"
#include "support/run_cmd.h"
#include "support/remote_fixture.h"

using namespace vorn;

namespace {

constexpr const char* kServer = "10.55.0.1";
constexpr const char* kApproved = "10.55.0.3";

struct Flooded {
  std::uint16_t port = 0;
  std::vector<testing::HttpConnection> strangers;
};

Flooded* flooded() {
  static Flooded* f = [] {
    auto* out = new Flooded;
    if (testing::run_cmd({"ip", "addr", "replace", "10.55.0.1/24", "dev", "lo"}).code != 0) return out;
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min<rlim_t>(4096, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    rt::start();
    remote::ApiState api;
    api.library = std::make_shared<AsyncLocked<State>>(bench::library_of(100));
    api.events = remote::EventSender::create();
    api.access = std::make_shared<remote::SharedAccessList>();
    api.access->with([](remote::AccessList& a) { a.allowed.insert(*remote::parse_ip(kApproved)); });
    auto fd = remote::open_listener("0.0.0.0", 0);
    if (!fd) return out;
    out->port = remote::listener_port(*fd);
    rt::spawn(remote::serve(*fd, std::move(api)));
    auto open_from = [&](const std::string& from, int n) {
      for (int i = 0; i < n; ++i) {
        if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        out->strangers.emplace_back(out->port, kServer, 0, from.c_str());
      }
    };
    out->strangers.reserve(600 + 40 * 16);
    open_from("10.55.0.2", 600);
    for (int h = 0; h < 40; ++h) open_from("10.55.0." + std::to_string(10 + h), 16);
    return out;
  }();
  return f;
}

// One request on a fresh connection from `from` (none: loopback), timed whole.
void BM_AnsweredDuringFlood(benchmark::State& state, const char* to, const char* from, const char* target) {
  Flooded* f = flooded();
  if (!f->port) {
    state.SkipWithError("no second address on lo or no listener (run inside tests/netns-run.sh as root)");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    testing::HttpConnection c(f->port, to, 0, from);
    auto r = c.request("GET", target, "", std::string(to));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!r || r->status != 200) {
      state.SkipWithError("not answered");
      return;
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK_CAPTURE(BM_AnsweredDuringFlood, console_preview, "127.0.0.1", nullptr, "/preview/frame")
    ->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_AnsweredDuringFlood, approved_list, kServer, kApproved, "/list/scene")
    ->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
