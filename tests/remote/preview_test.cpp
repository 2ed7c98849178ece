// The preview still: NV12 to RGB exactly, the JPEG's make-up read back from its markers
// (quantisation tables, baseline frame, no subsampling), decoded pictures, the black still
// and the route.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <map>

#include <jpeglib.h>

#include "api_fixture.h"
#include "remote/preview_route.h"

using namespace vorn;
using namespace vorn::remote;
using namespace vorn::remote::test;

namespace {

// Tests the preview still from raw NV12 to the HTTP answer. nv12_to_rgb is checked on exact
// values, then pictures stored in a PreviewSlot are turned into JPEGs by preview_still and
// examined in two ways: read_layout walks the marker segments for tables and sampling, and decode
// runs libjpeg to get the pixels back. The black still is the reference for unusable input, and
// the last test reaches the same slot through the route.
constexpr std::uint32_t kW = engine::kPreviewWidth, kH = engine::kPreviewHeight;

// Builds a full luma plane followed by half as many rows of interleaved U,V pairs; 4 x 2 gives 8 +
// 4 = 12 bytes.
std::vector<std::uint8_t> uniform_nv12(std::uint8_t y, std::uint8_t u, std::uint8_t v, std::uint32_t w = kW,
                                       std::uint32_t h = kH) {
  std::vector<std::uint8_t> out(std::size_t{w} * h, y);
  for (std::size_t i = 0; i < std::size_t{w} * (h / 2); i += 2) {
    out.push_back(u);
    out.push_back(v);
  }
  return out;
}

// Standard tables in natural order, and where each zig-zag position lands in it.
constexpr int kAnnexKLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                 14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                 18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int kAnnexKChroma[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                   24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                   99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                   99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
constexpr int kZigzagToNatural[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                      12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                      35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                      58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// What read_layout collects from the headers; no pixel data is decoded for it.
struct JpegLayout {
  std::map<int, std::vector<int>> tables;  // id -> natural order
  std::vector<std::uint8_t> frame_markers;  // the SOFn seen
  std::vector<std::uint8_t> sampling;       // per component, 0xHV
};

// Walks the marker segments up to the start of scan.
JpegLayout read_layout(const std::string& jpeg) {
  JpegLayout out;
  // The at() call throws on a truncated file instead of reading past its end.
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(jpeg.at(i)); };
  EXPECT_EQ(byte(0), 0xFF);
  EXPECT_EQ(byte(1), 0xD8);
  std::size_t pos = 2;
  while (pos + 4 <= jpeg.size()) {
    EXPECT_EQ(byte(pos), 0xFF);
    const std::uint8_t marker = byte(pos + 1);
    const std::size_t len = (std::size_t{byte(pos + 2)} << 8) | byte(pos + 3);
    // The length field counts its own two bytes but not the marker's two, so the next segment
    // starts at pos + 2 + len.
    const std::size_t body = pos + 4, end = pos + 2 + len;
    if (marker == 0xDB) {
      // One segment may carry several tables, each with an id byte and 64 entries, hence the step
      // of 65.
      for (std::size_t p = body; p < end;) {
        const int precision = byte(p) >> 4, id = byte(p) & 15;
        // Precision 0 means one byte per entry, which the fixed step relies on.
        EXPECT_EQ(precision, 0);
        std::vector<int> natural(64);
        // Entries are stored in zig-zag order and are put back in natural order to compare with
        // the tables above.
        for (int i = 0; i < 64; ++i) natural[kZigzagToNatural[i]] = byte(p + 1 + i);
        out.tables[id] = natural;
        p += 65;
      }
    } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // C4, C8 and CC lie in the same marker range but do not start a frame, so they are left out.
      out.frame_markers.push_back(marker);
      // Precision, height and width take five bytes before the component count; each component
      // then takes three, with its sampling factors in the second.
      const int components = byte(body + 5);
      for (int c = 0; c < components; ++c) out.sampling.push_back(byte(body + 6 + c * 3 + 1));
    } else if (marker == 0xDA) {
      // Entropy-coded data follows the scan header and has no segment lengths to walk by.
      break;
    }
    pos = end;
  }
  return out;
}

// Scales a table the way libjpeg does for a quality setting, which must be at least 1. Quality 75
// gives scale 50, so 16 becomes (800 + 50) / 100 = 8 and 99 becomes 50.
std::vector<int> scaled(const int (&table)[64], int quality) {
  const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
  std::vector<int> out;
  for (int e : table) out.push_back(std::clamp((e * scale + 50) / 100, 1, 255));
  return out;
}

// The manager has to stay the first member: libjpeg hands back a pointer to it, which is cast to
// the whole struct to reach the jump buffer.
struct DecodeError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
// libjpeg does not expect this handler to return, and its default one ends the process; jumping
// back turns a bad image into an ordinary failure.
void decode_error_exit(j_common_ptr c) { std::longjmp(reinterpret_cast<DecodeError*>(c->err)->jump, 1); }

// The decoded RGB pixels; empty when the bytes are not a JPEG of w x h.
std::vector<std::uint8_t> decode(const std::string& jpeg, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  jpeg_decompress_struct d;
  DecodeError err;
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = decode_error_exit;
  // Control comes back here when a later libjpeg call fails, and the decoder is released before
  // the empty result is returned.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    return {};
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  // The buffer was sized for w x h x 3, so a picture of another size must not be read into it.
  const bool size_ok = d.output_width == w && d.output_height == h && d.output_components == 3;
  while (size_ok && d.output_scanline < d.output_height) {
    // libjpeg advances output_scanline as it delivers rows, so it gives each row's place in the
    // buffer.
    JSAMPROW row = rgb.data() + std::size_t{d.output_scanline} * w * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  // Finishing before all rows are read is an error in libjpeg, so a picture of the wrong size is
  // just destroyed.
  if (size_ok) jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  if (!size_ok) rgb.clear();
  return rgb;
}

}  // namespace

TEST(Preview, Nv12ConvertsToRgbExactly) {
  struct Case {
    std::uint8_t y, u, v, r, g, b;
  };
  // Results are truncated, then clamped to 0..255. For 81/90/240, blue is 81 + 1.772 * (90 - 128)
  // = 13.66, giving 13; for 200/0/0, green would be about 335 and becomes 255.
  const std::vector<Case> cases = {
      {16, 128, 128, 16, 16, 16},   {255, 128, 128, 255, 255, 255}, {0, 128, 255, 178, 0, 0},
      {81, 90, 240, 238, 14, 13},   {145, 54, 34, 13, 237, 13},     {41, 240, 110, 15, 15, 239},
      {200, 0, 0, 20, 255, 0},      {128, 255, 0, 0, 175, 255},     {235, 128, 128, 235, 235, 235},
  };
  for (const auto& c : cases) {
    // A 4 x 2 picture is two chroma blocks wide and gives 8 pixels, or 24 bytes.
    const auto rgb = nv12_to_rgb(uniform_nv12(c.y, c.u, c.v, 4, 2), 4, 2);
    ASSERT_EQ(rgb.size(), 24u);
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
      EXPECT_EQ(rgb[i], c.r) << int(c.y) << "/" << int(c.u) << "/" << int(c.v);
      EXPECT_EQ(rgb[i + 1], c.g) << int(c.y) << "/" << int(c.u) << "/" << int(c.v);
      EXPECT_EQ(rgb[i + 2], c.b) << int(c.y) << "/" << int(c.u) << "/" << int(c.v);
    }
  }
}

TEST(Preview, EachTwoByTwoBlockTakesItsOwnChromaPair) {
  // 4 x 4 luma 100; chroma rows: (U,V) pairs 128/138 and 128/148, then 128/158 and 128/168.
  std::vector<std::uint8_t> nv12(16, 100);
  // U stays neutral and V differs per block, so red alone tells which pair a pixel used.
  for (std::uint8_t v : {138, 148, 158, 168}) {
    nv12.push_back(128);
    nv12.push_back(v);
  }
  const auto rgb = nv12_to_rgb(nv12, 4, 4);
  ASSERT_EQ(rgb.size(), 48u);
  auto red = [&](int r, int c) { return rgb[(r * 4 + c) * 3]; };
  const int expect[2][2] = {{114, 128}, {142, 156}};  // 100 + 1.402 * (V - 128), truncated
  // Halving row and column finds the block: pixel (3,1) belongs to block (1,0) and expects 142.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(red(r, c), expect[r / 2][c / 2]) << r << "," << c;
}

TEST(Preview, ShortOrEmptyPicturesAreNotConverted) {
  EXPECT_TRUE(nv12_to_rgb(uniform_nv12(1, 2, 3), 0, kH).empty());
  EXPECT_TRUE(nv12_to_rgb(uniform_nv12(1, 2, 3), kW, 0).empty());
  auto nv12 = uniform_nv12(1, 2, 3);
  // One byte short is enough to be refused, and putting it back below makes the same picture
  // convert.
  nv12.pop_back();
  EXPECT_TRUE(nv12_to_rgb(nv12, kW, kH).empty());
  nv12.push_back(3);
  EXPECT_EQ(nv12_to_rgb(nv12, kW, kH).size(), std::size_t{kW} * kH * 3);
  // Odd sizes read one pair past the last even column.
  EXPECT_TRUE(nv12_to_rgb(std::vector<std::uint8_t>(9 + 6), 3, 3).empty());
  // For 3 x 3 the last pair sits in the second chroma row at column 2, that is at bytes 9 + 3 + 2
  // = 14 and 15, so 16 bytes are needed and 15 are too few.
  EXPECT_EQ(nv12_to_rgb(std::vector<std::uint8_t>(9 + 7), 3, 3).size(), 27u);
}

TEST(Preview, StillsAreBaselineWithScaledStandardTablesAndNoSubsampling) {
  engine::PreviewSlot slot;
  slot.store(engine::PreviewFrame{uniform_nv12(81, 90, 240)});
  const std::string still = preview_still(&slot);
  const JpegLayout live = read_layout(still);
  // C0 marks a baseline frame, and one entry means that the file has a single frame header.
  EXPECT_EQ(live.frame_markers, std::vector<std::uint8_t>{0xC0});
  // Each 0x11 is a 1 x 1 sampling factor, so chroma is stored at full resolution.
  EXPECT_EQ(live.sampling, (std::vector<std::uint8_t>{0x11, 0x11, 0x11}));
  ASSERT_EQ(live.tables.size(), 2u);
  EXPECT_EQ(live.tables.at(0), scaled(kAnnexKLuma, 75));
  EXPECT_EQ(live.tables.at(1), scaled(kAnnexKChroma, 75));

  const JpegLayout black = read_layout(black_preview_jpeg());
  EXPECT_EQ(black.frame_markers, std::vector<std::uint8_t>{0xC0});
  EXPECT_EQ(black.sampling, (std::vector<std::uint8_t>{0x11, 0x11, 0x11}));
  // The black still carries the standard tables unscaled, as quality 50 would give, unlike the
  // quality 75 of live stills.
  EXPECT_EQ(black.tables.at(0), std::vector<int>(std::begin(kAnnexKLuma), std::end(kAnnexKLuma)));
  EXPECT_EQ(black.tables.at(1), std::vector<int>(std::begin(kAnnexKChroma), std::end(kAnnexKChroma)));
}

TEST(Preview, UniformPicturesDecodeToTheirColour) {
  struct Case {
    std::uint8_t y, u, v, r, g, b;
  };
  for (const Case& c : {Case{16, 128, 128, 16, 16, 16}, Case{255, 128, 128, 255, 255, 255}, Case{0, 128, 255, 178, 0, 0}}) {
    engine::PreviewSlot slot;
    slot.store(engine::PreviewFrame{uniform_nv12(c.y, c.u, c.v)});
    const std::string first = preview_still(&slot);
    EXPECT_EQ(preview_still(&slot), first);  // nothing new: the same image again
    const auto rgb = decode(first, kW, kH);
    ASSERT_EQ(rgb.size(), std::size_t{kW} * kH * 3);
    const std::uint8_t want[3] = {c.r, c.g, c.b};
    int worst = 0;
    // The worst channel of the whole picture is compared, so an error in a single block shows.
    for (std::size_t i = 0; i < rgb.size(); ++i) worst = std::max(worst, std::abs(int(rgb[i]) - int(want[i % 3])));
    EXPECT_LE(worst, 3) << int(c.y) << "/" << int(c.u) << "/" << int(c.v);
  }
}

TEST(Preview, NothingUsableGivesTheOneBlackStill) {
  const std::string& black = black_preview_jpeg();
  // Comparing addresses shows that both calls return the same object, not two equal images.
  EXPECT_EQ(&black, &black_preview_jpeg());
  const auto rgb = decode(black, kW, kH);
  ASSERT_EQ(rgb.size(), std::size_t{kW} * kH * 3);
  for (auto px : rgb) ASSERT_LE(px, 1);

  engine::PreviewSlot empty;
  EXPECT_EQ(preview_still(&empty), black);
  // A null slot is valid input and is treated like an empty one.
  EXPECT_EQ(preview_still(nullptr), black);
  engine::PreviewSlot shrt;
  auto data = uniform_nv12(200, 100, 100);
  data.resize(data.size() - 1);
  shrt.store(engine::PreviewFrame{data});
  EXPECT_EQ(preview_still(&shrt), black);
  engine::PreviewSlot zero;
  // The data has its full size here, so the zero width alone makes the frame unusable.
  zero.store(engine::PreviewFrame{uniform_nv12(200, 100, 100), 0, kH});
  EXPECT_EQ(preview_still(&zero), black);
}

TEST(Preview, TheRouteAnswersAJpegWhateverTheQuery) {
  Api a;
  a.api.preview = std::make_shared<engine::PreviewSlot>();
  auto before = a.get("/preview/frame?t=1");
  EXPECT_EQ(before.status, 200u);
  EXPECT_EQ(before.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(before.body, black_preview_jpeg());
  // The picture is stored after the first request, so the next answer must come from the slot's
  // current content.
  a.api.preview->store(engine::PreviewFrame{uniform_nv12(255, 128, 128)});
  auto after = a.get("/preview/frame");
  EXPECT_NE(after.body, black_preview_jpeg());
  EXPECT_EQ(a.get("/preview/frame?t=2").body, after.body);
  EXPECT_EQ(a.call("HEAD", "/preview/frame").status, 200u);
}
