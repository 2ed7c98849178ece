#pragma once
// Decoded pictures to NV12 at the output size: in their true shape (pixel aspect and
// rotation honoured), scaled with that shape kept and centred on black.
#include <cstdint>
#include <vector>

#include "core/error.h"
#include "engine/ff.h"
#include "engine/picture_shape.h"

namespace vorn::engine {

// One NV12 frame at the output size: width x height luma bytes (stride width), then
// (width x height) / 2 bytes of interleaved U,V (stride width). No timestamp.
using Nv12Frame = std::vector<uint8_t>;

constexpr uint8_t kBlackLuma = 16;
constexpr uint8_t kNeutralChroma = 128;

inline size_t nv12_size(uint32_t width, uint32_t height) {
  uint64_t luma = uint64_t{width} * height;
  return static_cast<size_t>(luma + luma / 2);
}

// The scaling state of one decode thread. Made from the first frame, and made again when
// a frame of another size, pixel format or shape arrives (a joined stream can change all).
struct Nv12Scaler {
  // What the clip's video stream says of its pictures' shape; its owner sets it once the
  // stream is open (the default: square pixels, upright).
  StreamShape stream;

  ff::SwsPtr ctx;
  int src_width = 0;
  int src_height = 0;
  int src_format = -1;
  PictureShape shape;
  // The picture as it stands on the output, and where.
  uint32_t scaled_width = 0;
  uint32_t scaled_height = 0;
  uint32_t pad_x = 0;
  uint32_t pad_y = 0;
  // The size the scaler makes, before the picture is turned upright.
  uint32_t unturned_width = 0;
  uint32_t unturned_height = 0;
  // The scaled picture before it is placed on the output, kept from frame to frame: a fresh
  // one per picture costs its page faults every time.
  ff::FramePtr scaled;
};

// Where a picture of src_width x src_height in `shape` lands on the output: scaled_* and
// pad_* as it stands there, unturned_* the scaled size before its turn.
struct Nv12Placement {
  uint32_t scaled_width;
  uint32_t scaled_height;
  uint32_t pad_x;
  uint32_t pad_y;
  uint32_t unturned_width;
  uint32_t unturned_height;
};
Nv12Placement nv12_placement(int src_width, int src_height, uint32_t out_width, uint32_t out_height,
                             const PictureShape& shape = {});

// One NV12 frame of exactly nv12_size(out_width, out_height) bytes.
Result<Nv12Frame> convert_to_nv12(Nv12Scaler& scaler, const AVFrame* frame, uint32_t out_width,
                                  uint32_t out_height);

// The same picture written straight into `out`, a writable NV12 frame of the output size
// with its own strides: scaled into place, the margins black. False, with nothing written,
// for odd sizes or a picture that does not fit whole (convert_to_nv12 clips those).
Result<bool> convert_into_nv12_frame(Nv12Scaler& scaler, const AVFrame* frame, AVFrame* out);

// The bytes of an NV12 frame of even size in the Nv12Frame layout.
Nv12Frame copy_nv12_frame(const AVFrame* frame);

}  // namespace vorn::engine
