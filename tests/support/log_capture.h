#pragma once
// Collects what the program's named loggers write while one test runs, as "LEVEL message"
// lines (INFO, WARN, ERROR). Threads that outlive the test (a detached decoder ending by
// itself) may go on logging while it attaches and lets go.
#include <spdlog/sinks/base_sink.h>
// After base_sink.h: it uses the macros spdlog/common.h defines.
#include <spdlog/details/circular_q.h>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/log.h"

namespace vorn::testing {

class LogCapture {
 public:
  explicit LogCapture(std::initializer_list<const char*> targets)
      : sink_(std::make_shared<Sink>(std::set<std::string, std::less<>>(targets.begin(), targets.end()))) {
    sink_->set_pattern("%l %v");
    vorn::log::add_sink(sink_);
  }
  ~LogCapture() { vorn::log::remove_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    auto v = sink_->taken();
    for (auto& s : v) {
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      // spdlog's short names: "info", "warning", "error".
      for (auto [from, to] : {std::pair{"info ", "INFO "}, {"warning ", "WARN "}, {"error ", "ERROR "}}) {
        if (s.starts_with(from)) {
          s = to + s.substr(std::string_view(from).size());
          break;
        }
      }
    }
    return v;
  }

 private:
  // The last records of the targets asked for.
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    explicit Sink(std::set<std::string, std::less<>> targets) : targets_(std::move(targets)), q_(1024) {}
    std::vector<std::string> taken() {
      std::lock_guard lock(mutex_);
      std::vector<std::string> v;
      for (size_t i = 0; i < q_.size(); ++i) v.push_back(q_.at(i));
      return v;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      if (!targets_.contains(std::string_view(msg.logger_name.data(), msg.logger_name.size()))) return;
      spdlog::memory_buf_t buf;
      formatter_->format(msg, buf);
      q_.push_back(std::string(buf.data(), buf.size()));
    }
    void flush_() override {}

   private:
    const std::set<std::string, std::less<>> targets_;
    spdlog::details::circular_q<std::string> q_;
  };

  std::shared_ptr<Sink> sink_;
};

}  // namespace vorn::testing
