// "/preview/frame" of the real program, decoded with djpeg: the black still before any
// picture, then uniform pictures put into the kvq video output's preview cell.
#include <gtest/gtest.h>

#include "program_fixture.h"

using namespace vorn;
using namespace vorn::remote::test;
using namespace vorn::testing;

namespace {

// Starts the real program, fetches "/preview/frame" and compares the decoded pixels with the
// expected colours. Each JPEG goes through a scratch file to djpeg, whose PNM output decode splits
// into a header and raw RGB for farthest_from to measure. The black still has to be read before
// the first test_preview_set call, because that call replaces the picture.
struct Pixels {
  std::string header;  // "P6 160 90"
  std::string rgb;
};

// The still as djpeg decodes it.
std::optional<Pixels> decode(const std::string& jpeg, const fs::path& scratch) {
  // The temporary stream closes at the end of this statement, so the file is complete before djpeg
  // opens it.
  std::ofstream(scratch, std::ios::binary) << jpeg;
  auto out = run_cmd({"djpeg", "-pnm", scratch.string()});
  if (out.code != 0) return std::nullopt;
  std::istringstream in(out.out);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  // Negative sizes become 0 before the unsigned conversion; 160 x 90 needs 43200 bytes.
  const std::size_t bytes = std::size_t(std::max(w, 0)) * std::size_t(std::max(h, 0)) * 3;
  if (out.out.size() < bytes) return std::nullopt;
  // The pixels are taken from the end of the output, so the header's exact length does not matter.
  return Pixels{magic + " " + std::to_string(w) + " " + std::to_string(h), out.out.substr(out.out.size() - bytes)};
}

// Returns the largest error of any single channel, so one bad pixel cannot hide in an average.
int farthest_from(const std::string& rgb, const int (&want)[3]) {
  int worst = 0;
  for (std::size_t i = 0; i < rgb.size(); ++i)
    worst = std::max(worst, std::abs(int(static_cast<unsigned char>(rgb[i])) - want[i % 3]));
  return worst;
}

}  // namespace

TEST(PreviewEndToEnd, BlackStillFirstThenThePicturesOfTheCell) {
  Program p;
  ASSERT_TRUE(p.start());
  const fs::path scratch = p.tmp / "still.jpg";

  auto first = get("/preview/frame");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->header("content-type"), "image/jpeg");
  auto black = decode(first->body, scratch);
  ASSERT_TRUE(black);
  EXPECT_EQ(black->header, "P6 160 90");
  EXPECT_LE(farthest_from(black->rgb, {0, 0, 0}), 1);
  EXPECT_TRUE(get("/preview/frame")->body == first->body);

  struct Case {
    int y, u, v;
    int rgb[3];
  };
  // In the last case red is 0 + 1.402 * 127 = 178, while green falls below zero and is clamped.
  for (const Case& c : {Case{16, 128, 128, {16, 16, 16}}, Case{255, 128, 128, {255, 255, 255}},
                        Case{0, 128, 255, {178, 0, 0}}}) {
    const std::string what = std::to_string(c.y) + "/" + std::to_string(c.u) + "/" + std::to_string(c.v);
    ASSERT_EQ(p.call("test_preview_set", {{"y", c.y}, {"u", c.u}, {"v", c.v}})["ok"], nullptr) << what;
    auto still = get("/preview/frame");
    ASSERT_TRUE(still) << what;
    EXPECT_EQ(still->header("content-type"), "image/jpeg");
    auto px = decode(still->body, scratch);
    ASSERT_TRUE(px) << what;
    EXPECT_EQ(px->header, "P6 160 90");
    // JPEG is lossy, so a small difference per channel is accepted.
    EXPECT_LE(farthest_from(px->rgb, c.rgb), 3) << what;
    EXPECT_TRUE(get("/preview/frame?n=42")->body == still->body) << what;  // a query changes nothing
  }
}
