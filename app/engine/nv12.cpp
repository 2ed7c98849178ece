#include "engine/nv12.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/log.h"

namespace vorn::engine {
namespace {

uint32_t scaled_side(int src, float s) {
  auto v = ff::saturating_cast<int32_t>(std::round(static_cast<double>(static_cast<float>(src) * s)));
  v &= ~int32_t{1};
  return v < 3 ? 2u : static_cast<uint32_t>(v);
}

uint32_t pad_for(uint32_t out, uint32_t scaled) {
  if (scaled > out) return 0;
  return ((out - scaled) / 2) & ~uint32_t{1};
}

// Copies `len` bytes of one row to dst at `offset`, clipped to the plane's end and to the
// row room right of the pad, so no size pairing can write outside its plane.
void copy_row(Nv12Frame& dst, uint64_t offset, uint64_t plane_end, uint64_t room, const uint8_t* src,
              uint64_t len) {
  if (offset >= plane_end) return;
  uint64_t n = std::min({len, room, plane_end - offset});
  std::memcpy(dst.data() + offset, src, static_cast<size_t>(n));
}

void ensure_scaler(Nv12Scaler& sc, const AVFrame* frame, uint32_t out_width, uint32_t out_height) {
  if (sc.ctx && sc.src_width == frame->width && sc.src_height == frame->height &&
      sc.src_format == frame->format) {
    return;
  }
  Nv12Placement p = nv12_placement(frame->width, frame->height, out_width, out_height);
  ff::SwsPtr ctx(sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                static_cast<int>(p.scaled_width), static_cast<int>(p.scaled_height),
                                AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!ctx) {
    ff::fail(Error(fmt::format("sws_getContext failed ({}x{} -> {}x{})", frame->width, frame->height,
                               p.scaled_width, p.scaled_height)));
  }
  sc.ctx = std::move(ctx);
  sc.src_width = frame->width;
  sc.src_height = frame->height;
  sc.src_format = frame->format;
  sc.scaled_width = p.scaled_width;
  sc.scaled_height = p.scaled_height;
  sc.pad_x = p.pad_x;
  sc.pad_y = p.pad_y;
  log::get("vorn_ziru::av")
      ->info("[av] sws ready: src {}x{} fmt={} -> {}x{} pad={},{}", frame->width, frame->height,
             frame->format, p.scaled_width, p.scaled_height, p.pad_x, p.pad_y);
}

}  // namespace

Nv12Placement nv12_placement(int src_width, int src_height, uint32_t out_width, uint32_t out_height) {
  float sx = static_cast<float>(out_width) / static_cast<float>(src_width);
  float sy = static_cast<float>(out_height) / static_cast<float>(src_height);
  float s = std::isnan(sx) ? sy : std::min(sx, sy);
  Nv12Placement p{};
  p.scaled_width = scaled_side(src_width, s);
  p.scaled_height = scaled_side(src_height, s);
  p.pad_x = pad_for(out_width, p.scaled_width);
  p.pad_y = pad_for(out_height, p.scaled_height);
  return p;
}

Result<Nv12Frame> convert_to_nv12(Nv12Scaler& scaler, const AVFrame* frame, uint32_t out_width,
                                  uint32_t out_height) {
  return ff::capture<Nv12Frame>([&]() -> Nv12Frame {
    ensure_scaler(scaler, frame, out_width, out_height);

    const uint64_t luma_size = uint64_t{out_width} * out_height;
    Nv12Frame out(nv12_size(out_width, out_height), kBlackLuma);
    std::fill(out.begin() + static_cast<ptrdiff_t>(luma_size), out.end(), kNeutralChroma);

    const uint32_t sw = scaler.scaled_width;
    const uint32_t sh = scaler.scaled_height;
    const uint8_t* const* planes = frame->data;
    const int* strides = frame->linesize;
    ff::FramePtr scaled;
    bool direct = frame->format == AV_PIX_FMT_NV12 && static_cast<uint32_t>(frame->width) == sw &&
                  static_cast<uint32_t>(frame->height) == sh;
    if (!direct) {
      scaled = ff::alloc_frame();
      scaled->format = AV_PIX_FMT_NV12;
      scaled->width = static_cast<int>(sw);
      scaled->height = static_cast<int>(sh);
      ff::check(av_frame_get_buffer(scaled.get(), 0), "av_frame_get_buffer");
      ff::check(sws_scale(scaler.ctx.get(), ff::const_planes(frame->data), frame->linesize, 0, frame->height,
                          scaled->data, scaled->linesize),
                "sws_scale");
      planes = scaled->data;
      strides = scaled->linesize;
    }

    const uint64_t room = out_width - std::min(out_width, scaler.pad_x);
    for (uint32_t y = 0; y < sh; ++y) {
      copy_row(out, (uint64_t{scaler.pad_y} + y) * out_width + scaler.pad_x, luma_size, room,
               planes[0] + static_cast<ptrdiff_t>(y) * strides[0], sw);
    }
    const uint64_t chroma_end = out.size();
    for (uint32_t r = 0; r < sh / 2; ++r) {
      uint64_t offset = uint64_t{out_width} * (uint64_t{out_height} + scaler.pad_y / 2 + r) + scaler.pad_x;
      if (offset >= chroma_end) break;
      copy_row(out, offset, chroma_end, room, planes[1] + static_cast<ptrdiff_t>(r) * strides[1], sw);
    }
    return out;
  });
}

}  // namespace vorn::engine
