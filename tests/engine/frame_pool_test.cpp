// Picture buffers handed back are used again for pictures of their size, and only a few are
// kept, whatever is handed back.
#include <gtest/gtest.h>

#include <vector>

#include "engine/frame_pool.h"

namespace {

using namespace vorn::engine;

TEST(FramePool, ABufferServesTheNextPictureOfItsSizeAndFewAreKept) {
  ASSERT_EQ(spare_frame_buffers(), 0u);
  Nv12Frame a = take_frame_buffer(1000);
  ASSERT_EQ(a.size(), 1000u);
  a[999] = 7;
  const uint8_t* bytes = a.data();
  recycle_frame_buffer(std::move(a));
  EXPECT_NE(take_frame_buffer(1500).data(), bytes) << "another size gets a buffer of its own";
  Nv12Frame again = take_frame_buffer(1000);
  EXPECT_EQ(again.data(), bytes);
  EXPECT_EQ(again.size(), 1000u);
  EXPECT_EQ(again[999], 7) << "taken as it was left: no fill";

  recycle_frame_buffer(Nv12Frame{});  // nothing to keep
  EXPECT_EQ(spare_frame_buffers(), 0u);
  for (int i = 0; i < 40; ++i) recycle_frame_buffer(Nv12Frame(64));
  EXPECT_LE(spare_frame_buffers(), 6u);
}

}  // namespace
