/*
 * Fits a requested picture size to the output limits and logs an adjustment the first time that
 * size is seen.
 */
#include "outputs/output_size.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "core/log.h"

namespace vorn::outputs {

OutputSize sane_output_size(uint32_t width, uint32_t height) {
  // Both minimums are even, so clearing the low bit stays in range: 1921x5000 becomes 1920x4320.
  const OutputSize sane{std::clamp(width, kMinOutputWidth, kMaxOutputWidth) & ~1u,
                        std::clamp(height, kMinOutputHeight, kMaxOutputHeight) & ~1u};
  if (sane == OutputSize{width, height}) return sane;
  static std::mutex mu;
  static std::set<std::pair<uint32_t, uint32_t>> warned;
  bool first = false;
  {
    std::lock_guard lock(mu);
    first = warned.emplace(width, height).second;
  }
  if (first) app_log().warn("[startup] output size {}x{} adjusted to {}x{}", width, height, sane.width, sane.height);
  return sane;
}

}  // namespace vorn::outputs
