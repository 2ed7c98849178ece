/*
 * Checks how a decoded NV12 picture is reduced to the 160x90 still kept in a PreviewSlot. Each
 * test feeds update_preview_frame a synthetic picture and reads back a copy of what the slot
 * holds. The pictures are built so that a stored byte reveals its source position, which lets
 * nearest-neighbour sampling be checked byte by byte. The slot keeps its last good still when an
 * unusable picture arrives and is emptied by clear().
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "engine/preview.h"

using namespace vorn::engine;

namespace {

// A frame whose every byte tells its own offset (mod 251), so a sample shows where it
// was taken from.
std::vector<uint8_t> numbered_frame(uint32_t w, uint32_t h) {
  // Widening to 64 bits first keeps the product from overflowing 32 bits for large sizes.
  std::vector<uint8_t> f(uint64_t{w} * h * 3 / 2);
  // 251 is prime and does not divide the row lengths used: 1920 leaves 163, so vertical neighbours
  // differ as well.
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i % 251);
  return f;
}

std::optional<PreviewFrame> stored(const PreviewSlot& slot) {
  return slot.read([](const std::optional<PreviewFrame>& p) { return p; });
}

TEST(PreviewFrame, SamplesByNearestNeighbour) {
  auto f = numbered_frame(1920, 1080);
  PreviewSlot slot;
  update_preview_frame(slot, f.data(), f.size(), 1920, 1080);
  auto p = stored(slot);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 160u);
  EXPECT_EQ(p->height, 90u);
  ASSERT_EQ(p->data.size(), 21600u);
  EXPECT_EQ(p->data[0], f[0]);
  // The step is 1920 / 160 = 12 both ways: row 89 * 12 = 1068, column 159 * 12 = 1908.
  EXPECT_EQ(p->data[89 * 160 + 159], f[1920 * 1068 + 1908]);
  // The chroma of the last row and pair comes from the chroma plane's last rows.
  EXPECT_EQ(p->data[14400], f[1920 * 1080]);
  // Row 540 * 44 / 45 = 528 and pair 79 * 960 / 80 = 948, read as a pair so that U stays with U.
  EXPECT_EQ(p->data[14400 + 44 * 160 + 158], f[1920 * (1080 + (540 * 44) / 45) + 2 * ((79 * 960) / 80)]);
}

TEST(PreviewFrame, CopiesAPreviewSizedFrameExactly) {
  auto f = numbered_frame(160, 90);
  PreviewSlot slot;
  update_preview_frame(slot, f.data(), f.size(), 160, 90);
  EXPECT_EQ(stored(slot)->data, f);
}

TEST(PreviewFrame, KeepsLetterboxBars) {
  // 1920x1080 with 284 black columns each side and mid-grey picture.
  std::vector<uint8_t> f(1920 * 1080 * 3 / 2, 128);
  for (uint32_t y = 0; y < 1080; ++y) {
    for (uint32_t x = 0; x < 1920; ++x) f[y * 1920 + x] = (x < 284 || x >= 1636) ? 16 : 200;
  }
  PreviewSlot slot;
  update_preview_frame(slot, f.data(), f.size(), 1920, 1080);
  auto p = stored(slot);
  for (uint32_t y = 0; y < 90; ++y) {
    EXPECT_EQ(p->data[y * 160 + 0], 16);
    EXPECT_EQ(p->data[y * 160 + 23], 16);  // 23 * 12 = 276 < 284
    // 24 * 12 = 288 is the first sample at or past 284.
    EXPECT_EQ(p->data[y * 160 + 24], 200);
    EXPECT_EQ(p->data[y * 160 + 159], 16);
  }
}

TEST(PreviewFrame, UnusableFramesLeaveTheSlotAlone) {
  auto good = numbered_frame(160, 90);
  PreviewSlot slot;
  update_preview_frame(slot, good.data(), good.size(), 160, 90);

  auto big = numbered_frame(320, 180);
  struct Case {
    const char* what;
    size_t len;
    uint32_t w, h;
  };
  // A 320x180 picture needs 86400 bytes; the first case gives one less.
  const Case cases[] = {
      {"short buffer", big.size() - 1, 320, 180},
      {"1x1", big.size(), 1, 1},
      {"0x0", big.size(), 0, 0},
      {"1 row", big.size(), 320, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    update_preview_frame(slot, big.data(), c.len, c.w, c.h);
    EXPECT_EQ(stored(slot)->data, good);
  }
  slot.clear();
  EXPECT_FALSE(stored(slot));
}

}  // namespace
