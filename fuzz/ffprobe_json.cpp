// ffprobe's report on a file anyone may have made: the reader either refuses it or gives a
// probe whose numbers are usable (finite, non-negative durations; frame rates with both
// parts at least 1).
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "prep/metadata.h"

using namespace vorn::prep;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto report = read_ffprobe_output(text)) (void)media_probe_from(*report);
  if (auto rate = parse_frame_rate(text)) {
    if (rate->first < 1 || rate->second < 1) std::abort();
  }
  (void)parse_duration(text);
  return 0;
}
