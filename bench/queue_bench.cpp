// Hand-off between two threads through the project's bounded queue, against a plain
// mutex + condition-variable queue in the same run. Reports items/s and the p99 latency
// of one hand-off.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/bounded_queue.h"

namespace {

using Clock = std::chrono::steady_clock;
// Both queues get this bound. A send into a full queue waits for room, and that wait is part of
// the measured latency because the time stamp is taken before the send.
constexpr size_t kCapacity = 8;
constexpr int kItems = 100000;

class PlainQueue {
 public:
  void send(Clock::time_point v) {
    std::unique_lock l(mu_);
    // The predicate is checked under the lock before sleeping and after every wake-up, so an early
    // notify or a spurious wake-up can't let the queue grow past kCapacity.
    not_full_.wait(l, [&] { return q_.size() < kCapacity; });
    q_.push_back(v);
    not_empty_.notify_one();
  }
  Clock::time_point recv() {
    std::unique_lock l(mu_);
    not_empty_.wait(l, [&] { return !q_.empty(); });
    auto v = q_.front();
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<Clock::time_point> q_;
};

void report(benchmark::State& state, std::vector<double>& lat_ns) {
  std::sort(lat_ns.begin(), lat_ns.end());
  // Needs at least one sample. With 100,000 samples the index is 99,000, and dividing nanoseconds
  // by 1000 gives microseconds.
  state.counters["p99_us"] = lat_ns[lat_ns.size() * 99 / 100] / 1000.0;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kItems);
}

void BM_BoundedQueue(benchmark::State& state) {
  std::vector<double> lat;
  lat.reserve(kItems);
  for (auto _ : state) {
    // Only the last iteration's samples reach report(), while its item count covers all
    // iterations. Clearing keeps the reserved storage, so push_back doesn't allocate while timing.
    lat.clear();
    auto [tx, rx] = vorn::bounded_channel<Clock::time_point>(kCapacity);
    std::thread producer([tx = std::move(tx)]() mutable {
      for (int i = 0; i < kItems; ++i) tx.send(Clock::now());
    });
    for (int i = 0; i < kItems; ++i) {
      // Dereferenced without a check: the producer sends exactly kItems values, so each recv here
      // has a value to wait for.
      auto sent = *rx.recv();
      lat.push_back(std::chrono::duration<double, std::nano>(Clock::now() - sent).count());
    }
    producer.join();
  }
  report(state, lat);
}

void BM_PlainMutexQueue(benchmark::State& state) {
  std::vector<double> lat;
  lat.reserve(kItems);
  for (auto _ : state) {
    lat.clear();
    PlainQueue q;
    std::thread producer([&] {
      for (int i = 0; i < kItems; ++i) q.send(Clock::now());
    });
    for (int i = 0; i < kItems; ++i) {
      auto sent = q.recv();
      lat.push_back(std::chrono::duration<double, std::nano>(Clock::now() - sent).count());
    }
    // The producer uses q by reference, so it has to finish before q goes out of scope.
    producer.join();
  }
  report(state, lat);
}

}  // namespace

BENCHMARK(BM_BoundedQueue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainMutexQueue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
