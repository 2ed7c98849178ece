#pragma once
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace kvqtest {

// Ring names are host-wide while test processes run in parallel: each test makes its
// stream names unique to its process.
inline std::string unique(const std::string& base) { return base + "-" + std::to_string(getpid()); }

// Polls until `pred` holds; false on time-out.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kvqtest
