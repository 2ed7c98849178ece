/*
 * Runs a receiver session on its own thread from construction until the time limit or stop(). The
 * session's two callbacks put records and violations into one list under a mutex, and records()
 * copies matches out, so a test can poll while the session runs.
 */
#pragma once
// A kvq_testrx receiver session running on a thread of the test process, collecting its
// records and violations.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kvq_testrx/cli.h"
#include "kvq_testrx/session.h"

namespace kvqtest {

class ProbeThread {
 public:
  explicit ProbeThread(kvq_testrx::SessionOptions o, std::chrono::milliseconds run_for = std::chrono::seconds(5)) {
    o.reassemble = true;
    // Applies 4 MiB only where the caller left the size at 0.
    if (o.rcvbuf == 0) o.rcvbuf = 4 << 20;
    session_ = std::make_unique<kvq_testrx::Session>(
        o, [this](const nlohmann::json& j) { add(j); },
        [this](const std::string& why, nlohmann::json extra) {
          extra["type"] = "violation";
          extra["reason"] = why;
          add(extra);
        });
    // Milliseconds to nanoseconds on the session's clock: 5 s is 5000 * 1,000,000.
    const uint64_t end = kvq_testrx::mono_ns() + uint64_t(run_for.count()) * 1'000'000;
    thread_ = std::thread([this, end] { session_->run(end, [this](const kvq_testrx::Session&) { return stop_.load(); }); });
  }
  // The thread and the callbacks use this object, so it must be joined before the members go.
  ~ProbeThread() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return session_->local_port(); }
  std::vector<nlohmann::json> records(const std::string& type) {
    std::lock_guard l(mu_);
    std::vector<nlohmann::json> v;
    for (auto& j : all_)
      if (j.value("type", "") == type) v.push_back(j);
    return v;
  }
  size_t data_packets() const { return session_->data_packets(); }

 private:
  void add(const nlohmann::json& j) {
    std::lock_guard l(mu_);
    all_.push_back(j);
  }
  std::unique_ptr<kvq_testrx::Session> session_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<nlohmann::json> all_;
};

}  // namespace kvqtest
