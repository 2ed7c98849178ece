#pragma once
// A clip's frame rate as every part of the program passes it on.
#include <cstdint>

namespace vorn::engine {

struct FrameRate {
  uint32_t num = 30;
  uint32_t den = 1;
  bool operator==(const FrameRate&) const = default;
};

}  // namespace vorn::engine
