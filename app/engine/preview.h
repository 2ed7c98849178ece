#pragma once
// The 160 x 90 still of what the kvq video output plays, refreshed by its decode threads
// and read by the remote-control preview route.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vorn::engine {

constexpr uint32_t kPreviewWidth = 160;
constexpr uint32_t kPreviewHeight = 90;
constexpr size_t kPreviewBytes = kPreviewWidth * kPreviewHeight * 3 / 2;  // 21,600

struct PreviewFrame {
  std::vector<uint8_t> data;  // NV12, luma stride 160, then 45 rows of 80 U,V pairs
  uint32_t width = kPreviewWidth;
  uint32_t height = kPreviewHeight;
};

// One shared cell holding the latest still, empty until a clip has written it. The lock is
// only held for a swap or for the reader's function, never across a wait.
class PreviewSlot {
 public:
  void store(PreviewFrame frame) {
    std::lock_guard lock(mu_);
    frame_ = std::move(frame);
  }
  void clear() {
    std::lock_guard lock(mu_);
    frame_.reset();
  }
  // Runs fn with the current content (an empty optional when nothing is stored).
  template <class F>
  auto read(F&& fn) const {
    std::lock_guard lock(mu_);
    return fn(static_cast<const std::optional<PreviewFrame>&>(frame_));
  }

 private:
  mutable std::mutex mu_;
  std::optional<PreviewFrame> frame_;
};

using SharedPreviewSlot = std::shared_ptr<PreviewSlot>;

// Reduces an NV12 frame of w x h (luma stride w, chroma from byte w*h with stride w) by
// nearest neighbour to 160 x 90 and stores it. A frame smaller than 2 x 2, or a buffer
// shorter than an NV12 frame of w x h, leaves the slot unchanged.
void update_preview_frame(PreviewSlot& slot, const uint8_t* data, size_t len, uint32_t w, uint32_t h);

}  // namespace vorn::engine
