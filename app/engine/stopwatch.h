#pragma once
// Wall time of a step, for the timing lines of the decode and encode threads.
#include <chrono>

namespace vorn::engine {

// Milliseconds from `t0` to now on the steady clock.
inline double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace vorn::engine
