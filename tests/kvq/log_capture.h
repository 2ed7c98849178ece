/*
 * Collects what the link library logs while a LogCapture lives, and lets a test search it line by
 * line.
 */
#pragma once
// Points the link library's logger at a ring buffer for one test.
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kvq/log.h"

namespace kvqtest {

class LogCapture {
 public:
  // The ring keeps the last 512 messages, so count() misses older ones in a noisier test.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512)) {
    auto l = std::make_shared<spdlog::logger>("vorn_kvq", sink_);
    // Lines start with the level name, so a needle can include it, as in "warning ".
    l->set_pattern("%l %v");
    l->set_level(spdlog::level::trace);
    vorn::kvq::set_logger(l);
  }
  ~LogCapture() { vorn::kvq::set_logger(nullptr); }
  std::vector<std::string> lines() const {
    auto v = sink_->last_formatted();
    // The formatter ends each message with a line break, which is cut here.
    for (auto& s : v)
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return v;
  }
  bool contains(const std::string& needle) const {
    auto v = lines();
    return count(needle) > 0;
  }
  size_t count(const std::string& needle) const {
    auto v = lines();
    return static_cast<size_t>(
        std::count_if(v.begin(), v.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace kvqtest
