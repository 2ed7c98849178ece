/*
 * Shrinks an NV12 picture to a small still by picking single source samples, luma first and then
 * chroma, and stores the finished still in the slot, so readers never see one half written.
 */
#include "engine/preview.h"

namespace vorn::engine {

void update_preview_frame(PreviewSlot& slot, const uint8_t* data, size_t len, uint32_t w, uint32_t h) {
  if (w < 2 || h < 2 || !data) return;
  const uint64_t W = w, H = h;
  if (static_cast<uint64_t>(len) < W * H + (W * H) / 2) return;

  PreviewFrame out;
  out.data.assign(kPreviewBytes, 0);
  uint8_t* dst = out.data.data();
  for (uint64_t y = 0; y < kPreviewHeight; ++y) {
    const uint64_t row = W * ((y * H) / kPreviewHeight);
    for (uint64_t x = 0; x < kPreviewWidth; ++x) dst[y * kPreviewWidth + x] = data[row + (x * W) / kPreviewWidth];
  }
  constexpr uint64_t kChromaStart = uint64_t{kPreviewWidth} * kPreviewHeight;
  for (uint64_t r = 0; r < kPreviewHeight / 2; ++r) {
    // Chroma rows follow the H luma rows: with H = 1080, r = 44 reads row 1080 + 528.
    const uint64_t row = W * (H + ((H / 2) * r) / (kPreviewHeight / 2));
    for (uint64_t i = 0; i < kPreviewWidth / 2; ++i) {
      // Doubling after the division keeps s on a U byte, with its V next.
      const uint64_t s = row + 2 * ((i * (W / 2)) / (kPreviewWidth / 2));
      dst[kChromaStart + r * kPreviewWidth + 2 * i] = data[s];
      dst[kChromaStart + r * kPreviewWidth + 2 * i + 1] = data[s + 1];
    }
  }
  slot.store(std::move(out));
}

}  // namespace vorn::engine
