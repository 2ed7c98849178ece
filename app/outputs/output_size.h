#pragma once
// The picture size every output is created with. A stored size can be anything a state
// file holds (0, odd, huge); the senders and the NV12 frames need an even size within
// what receivers and the ring can take.
#include <cstdint>

namespace vorn::outputs {

inline constexpr uint32_t kMinOutputWidth = 16;
inline constexpr uint32_t kMaxOutputWidth = 7680;
inline constexpr uint32_t kMinOutputHeight = 16;
inline constexpr uint32_t kMaxOutputHeight = 4320;

struct OutputSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const OutputSize&) const = default;
};

// Clamped to 16..7680 x 16..4320 and rounded down to even. A size that had to change is
// logged once per process ("[startup] output size {}x{} adjusted to {}x{}"), however many
// outputs are made with it.
OutputSize sane_output_size(uint32_t width, uint32_t height);

}  // namespace vorn::outputs
