#pragma once
// Clips whose true shape differs from their stored one: a pixel aspect other than 1:1, or a
// rotation in the container's display matrix. The picture is black with its top-left
// quarter white, so a turn or a flip shows in where the white lands. Also ffmpeg's own
// rendering of a file at a given size, the reference for what the program shows.
#include <cstdint>
#include <string>
#include <vector>

#include "support/lavfi_media.h"
#include "support/run_cmd.h"

namespace vorn::testing {

// `size` is "WxH", `sar` as setsar takes it ("64/45"); `rotate` the container's rotation
// tag (0: none).
inline std::string quarter_marked_clip(const std::string& size, const std::string& sar, int rotate) {
  const std::string tag = size + "_" + sar.substr(0, sar.find('/')) + "_" + sar.substr(sar.find('/') + 1);
  const std::string plain = lavfi_media(
      "quarter_" + tag + ".mp4",
      {"-f", "lavfi", "-i",
       "color=black:s=" + size + ":r=25:d=0.4,drawbox=x=0:y=0:w=iw/2:h=ih/2:color=white:t=fill,setsar=" + sar,
       "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  if (rotate == 0) return plain;
  // ffmpeg 5.1 writes the display matrix of a rotation tag only when it copies the stream.
  return lavfi_media("quarter_" + tag + "_rot" + std::to_string(rotate) + ".mp4",
                     {"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=" + std::to_string(rotate)});
}

// The first picture as ffmpeg's own playback shows it, scaled to width x height: luma only.
inline std::vector<uint8_t> ffmpeg_luma(const std::string& path, unsigned width, unsigned height) {
  CmdResult r = run_cmd({kMediaFfmpeg, "-nostdin", "-v", "error", "-i", path, "-frames:v", "1", "-vf",
                         "scale=" + std::to_string(width) + ":" + std::to_string(height) + ",setsar=1", "-f",
                         "rawvideo", "-pix_fmt", "nv12", "-"});
  const size_t luma = size_t{width} * height;
  if (r.code != 0 || r.out.size() < luma) return {};
  return std::vector<uint8_t>(r.out.begin(), r.out.begin() + static_cast<ptrdiff_t>(luma));
}

// Where the white quarter lies along one row of a luma picture: its first column and how
// many columns it spans (0 when the row has no white).
struct WhiteSpan {
  unsigned first = 0, count = 0;
};
inline WhiteSpan white_span(const std::vector<uint8_t>& luma, unsigned width, unsigned row) {
  WhiteSpan s;
  for (unsigned x = 0; x < width && size_t{row} * width + x < luma.size(); ++x) {
    if (luma[size_t{row} * width + x] <= 128) continue;
    if (s.count == 0) s.first = x;
    ++s.count;
  }
  return s;
}

// A shaped source and where it must stand on a 1920 x 1080 output.
struct ShapeCase {
  std::string size, sar;
  int rotate;
  unsigned x, y, width, height;  // the picture's place on the output
};

inline const std::vector<ShapeCase>& hd_shape_cases() {
  static const std::vector<ShapeCase> cases = {
      {"720x576", "64/45", 0, 0, 0, 1920, 1080},    // 16:9 PAL fills the output
      {"720x576", "16/15", 0, 240, 0, 1440, 1080},  // 4:3 PAL, centred
      {"1280x720", "1/1", 90, 656, 0, 608, 1080},   // a phone file stands upright
      {"1280x720", "1/1", 270, 656, 0, 608, 1080},
      {"1280x720", "1/1", 180, 0, 0, 1920, 1080},
      {"720x576", "1/1", 0, 284, 0, 1350, 1080},    // square pixels: as ever
  };
  return cases;
}

// Why the luma of an output frame (width `out_width`, height `out_height`) does not show the
// case's picture as ffmpeg does (`ref`, luma at the case's picture size) with black around
// it; empty when it does. Scalers differ a little at the quarter's edges, so the picture is
// compared by its mean difference and by the quarter's centre.
inline std::string shape_mismatch(const std::vector<uint8_t>& frame, unsigned out_width, unsigned out_height,
                                  const ShapeCase& c, const std::vector<uint8_t>& ref) {
  if (ref.size() != size_t{c.width} * c.height) return "no reference picture";
  if (frame.size() < size_t{out_width} * out_height) return "short frame";
  uint64_t diff = 0;
  for (unsigned y = 0; y < c.height; ++y)
    for (unsigned x = 0; x < c.width; ++x) {
      const int a = frame[size_t{c.y + y} * out_width + c.x + x], b = ref[size_t{y} * c.width + x];
      diff += static_cast<uint64_t>(a > b ? a - b : b - a);
    }
  const double mean = static_cast<double>(diff) / (double{1} * c.width * c.height);
  if (mean > 3.0) return "mean luma difference " + std::to_string(mean);
  for (unsigned y = 0; y < out_height; ++y)
    for (unsigned x = 0; x < out_width; ++x) {
      const bool inside = x >= c.x && x < c.x + c.width && y >= c.y && y < c.y + c.height;
      if (!inside && frame[size_t{y} * out_width + x] != 16)
        return "margin not black at " + std::to_string(x) + "," + std::to_string(y);
    }
  return {};
}

}  // namespace vorn::testing
