#pragma once
// Collects what the program's named loggers write while one test runs, as "LEVEL message"
// lines (INFO, WARN, ERROR). Attach only while no other thread logs to those targets.
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"

namespace vorn::testing {

class LogCapture {
 public:
  explicit LogCapture(std::initializer_list<const char*> targets)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024)) {
    sink_->set_pattern("%l %v");
    for (const char* t : targets) {
      auto l = vorn::log::get(t);
      l->sinks().push_back(sink_);
      loggers_.push_back(std::move(l));
    }
  }
  ~LogCapture() {
    for (auto& l : loggers_) {
      auto& s = l->sinks();
      s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    auto v = sink_->last_formatted();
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
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
};

}  // namespace vorn::testing
