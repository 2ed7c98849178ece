#pragma once
// Order statistics of the benchmarks' samples.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace vorn::bench {

// The sample at fraction `p` (0..1) of the sorted samples; 0 when there are none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace vorn::bench
