/*
 * Fits a decoded picture into an NV12 image: scaled to the output, centred between black margins
 * and turned upright where the stream asks for it. nv12_placement works out sizes and pads, and
 * ensure_scaler keeps them with the swscale context in the caller's Nv12Scaler. convert_to_nv12
 * then fills a packed buffer and clips what does not fit, while convert_into_nv12_frame writes
 * into an AVFrame and declines what does not fit. Scaling comes before turning, so "unturned"
 * sizes are what swscale produces and "scaled" sizes are what the viewer sees. The scaler changes
 * during a conversion, so two threads must not use one at the same time.
 */
#include "engine/nv12.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/log.h"
#include "engine/frame_pool.h"

namespace vorn::engine {
namespace {

// Sides are made even because NV12 holds one chroma pair for each 2x2 block of luma: 405 becomes
// 404. Results below 3, including the 0 that a NaN scale saturates to, become 2, so swscale is
// never asked for an empty picture.
uint32_t scaled_side(double src, float s) {
  auto v = ff::saturating_cast<int32_t>(std::round(static_cast<double>(static_cast<float>(src) * s)));
  v &= ~int32_t{1};
  return v < 3 ? 2u : static_cast<uint32_t>(v);
}

uint32_t pad_for(uint32_t out, uint32_t scaled) {
  // The minimum side of 2 can exceed a tiny output, and the unsigned subtraction below would then
  // wrap.
  if (scaled > out) return 0;
  // Rounded down to even so that the picture starts on a chroma pair. An 810-row picture in 1080
  // rows leaves 270: half is 135, the top pad becomes 134 and the remaining 136 rows fall below.
  return ((out - scaled) / 2) & ~uint32_t{1};
}

// Copies `len` bytes of one row to dst at `offset`, clipped to the plane's end and to the
// row room right of the pad, so no size pairing can write outside its plane.
void copy_row(Nv12Frame& dst, uint64_t offset, uint64_t plane_end, uint64_t room, const uint8_t* src,
              uint64_t len) {
  // Must come before the subtraction below, which would wrap for an offset beyond the plane.
  if (offset >= plane_end) return;
  uint64_t n = std::min({len, room, plane_end - offset});
  std::memcpy(dst.data() + offset, src, static_cast<size_t>(n));
}

void ensure_scaler(Nv12Scaler& sc, const AVFrame* frame, uint32_t out_width, uint32_t out_height) {
  const PictureShape shape = picture_shape(frame, sc.stream);
  // A source may change size, format or shape in mid-stream, and each change rebuilds the context.
  // The output size is not compared, so a scaler has to stay with one output size.
  if (sc.ctx && sc.src_width == frame->width && sc.src_height == frame->height &&
      sc.src_format == frame->format && sc.shape == shape) {
    return;
  }
  Nv12Placement p = nv12_placement(frame->width, frame->height, out_width, out_height, shape);
  ff::SwsPtr ctx(sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                static_cast<int>(p.unturned_width), static_cast<int>(p.unturned_height),
                                AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!ctx) {
    ff::fail(Error(fmt::format("sws_getContext failed ({}x{} -> {}x{})", frame->width, frame->height,
                               p.unturned_width, p.unturned_height)));
  }
  // Fields change only after the new context exists, so a failure above leaves the earlier scaler
  // whole.
  sc.ctx = std::move(ctx);
  sc.src_width = frame->width;
  sc.src_height = frame->height;
  sc.src_format = frame->format;
  sc.shape = shape;
  sc.scaled_width = p.scaled_width;
  sc.scaled_height = p.scaled_height;
  sc.pad_x = p.pad_x;
  sc.pad_y = p.pad_y;
  sc.unturned_width = p.unturned_width;
  sc.unturned_height = p.unturned_height;
  auto log = log::get("vorn_ziru::av");
  if (shape == PictureShape{}) {
    log->info("[av] sws ready: src {}x{} fmt={} -> {}x{} pad={},{}", frame->width, frame->height, frame->format,
              p.scaled_width, p.scaled_height, p.pad_x, p.pad_y);
  } else {
    log->info("[av] sws ready: src {}x{} fmt={} -> {}x{} pad={},{} pixel aspect {}:{} turned {} deg", frame->width,
              frame->height, frame->format, p.scaled_width, p.scaled_height, p.pad_x, p.pad_y,
              shape.pixel_aspect.num, shape.pixel_aspect.den, shape.quarter_turns * 90);
  }
}

// An NV12 source already at the size the scaler makes is used as it is, not scaled.
bool is_scaled_size(const Nv12Scaler& sc, const AVFrame* frame) {
  return frame->format == AV_PIX_FMT_NV12 && static_cast<uint32_t>(frame->width) == sc.unturned_width &&
         static_cast<uint32_t>(frame->height) == sc.unturned_height;
}

AVFrame* scaled_frame(Nv12Scaler& sc) {
  // The intermediate frame is reused from picture to picture and replaced only when the unturned
  // size changes.
  if (!sc.scaled || static_cast<uint32_t>(sc.scaled->width) != sc.unturned_width ||
      static_cast<uint32_t>(sc.scaled->height) != sc.unturned_height) {
    ff::FramePtr f = ff::alloc_frame();
    f->format = AV_PIX_FMT_NV12;
    f->width = static_cast<int>(sc.unturned_width);
    f->height = static_cast<int>(sc.unturned_height);
    ff::check(av_frame_get_buffer(f.get(), 0), "av_frame_get_buffer");
    // Stored once its buffer exists, so a failed allocation never leaves a frame without planes in
    // the scaler.
    sc.scaled = std::move(f);
  }
  return sc.scaled.get();
}

// The NV12 planes of the picture at the scaler's (unturned) size: the frame's own when it
// already is that, else the scaler's output.
struct Nv12Planes {
  // Borrowed pointers: they hold until the source frame is released or the scaler converts its
  // next picture.
  const uint8_t* data[2];
  int linesize[2];
};

Nv12Planes unturned_picture(Nv12Scaler& sc, const AVFrame* frame) {
  // No copy is made here; the planes returned are those of the decoder's frame, strides included.
  if (is_scaled_size(sc, frame)) return {{frame->data[0], frame->data[1]}, {frame->linesize[0], frame->linesize[1]}};
  AVFrame* scaled = scaled_frame(sc);
  ff::check(sws_scale(sc.ctx.get(), ff::const_planes(frame->data), frame->linesize, 0, frame->height, scaled->data,
                      scaled->linesize),
            "sws_scale");
  return {{scaled->data[0], scaled->data[1]}, {scaled->linesize[0], scaled->linesize[1]}};
}

// Writes one plane of a picture of width x height elements (a luma byte or a U,V pair)
// turned clockwise by `turns` quarters, clipped to dst_width x dst_height of the turned
// picture. Along a row of the turned picture the source is walked with a fixed step.
template <size_t kElement>
void turn_plane(const uint8_t* src, ptrdiff_t src_stride, uint32_t width, uint32_t height, int turns, uint8_t* dst,
                ptrdiff_t dst_stride, uint32_t dst_width, uint32_t dst_height) {
  constexpr auto el = static_cast<ptrdiff_t>(kElement);
  for (uint32_t y = 0; y < dst_height; ++y) {
    const uint8_t* from = nullptr;
    ptrdiff_t step = 0;
    // Take a source 4 wide and 2 high turned once: output row 0 starts at source column 0, row 1,
    // and steps up to row 0, so the old bottom-left corner becomes the top-left one.
    switch (turns) {
      case 1:  // the source's column y, read upwards
        from = src + static_cast<ptrdiff_t>(height - 1) * src_stride + static_cast<ptrdiff_t>(y) * el;
        step = -src_stride;
        break;
      case 2:  // its row height - 1 - y, read leftwards
        from = src + static_cast<ptrdiff_t>(height - 1 - y) * src_stride + static_cast<ptrdiff_t>(width - 1) * el;
        step = -el;
        break;
      // Any value but 1 and 2 ends up here, 0 included, so callers turn only when quarter_turns is
      // not 0.
      default:  // its column width - 1 - y, read downwards
        from = src + static_cast<ptrdiff_t>(width - 1 - y) * el;
        step = src_stride;
        break;
    }
    uint8_t* row = dst + static_cast<ptrdiff_t>(y) * dst_stride;
    // Copying whole elements keeps U and V in order within a pair, which a bytewise turn would
    // reverse for a half turn.
    for (uint32_t x = 0; x < dst_width; ++x, from += step) std::memcpy(row + static_cast<ptrdiff_t>(x) * el, from, kElement);
  }
}

// Places the unturned picture turned upright at dst (the pad's corner of each plane), at
// most room_width x room_height luma pixels of it.
void turn_into(const Nv12Scaler& sc, const Nv12Planes& pic, uint8_t* dst_luma, ptrdiff_t luma_stride,
               uint8_t* dst_chroma, ptrdiff_t chroma_stride, uint32_t room_width, uint32_t room_height) {
  const uint32_t w = std::min(sc.scaled_width, room_width), h = std::min(sc.scaled_height, room_height);
  const int turns = sc.shape.quarter_turns;
  turn_plane<1>(pic.data[0], pic.linesize[0], sc.unturned_width, sc.unturned_height, turns, dst_luma, luma_stride, w,
                h);
  // Both sides are halved but an element is two bytes: a row of 640 luma bytes matches 320 pairs,
  // again 640 bytes.
  turn_plane<2>(pic.data[1], pic.linesize[1], sc.unturned_width / 2, sc.unturned_height / 2, turns, dst_chroma,
                chroma_stride, w / 2, h / 2);
}

// Sets the bytes of rows [y0, y1) of a plane outside the columns [x0, x1) to `value`; rows
// outside [top, bottom) are set whole.
void fill_margins(uint8_t* plane, int stride, uint32_t width, uint32_t rows, uint32_t top, uint32_t bottom,
                  uint32_t x0, uint32_t x1, uint8_t value) {
  // Needs x0 and x1 within `width`, or the last memset's length would wrap;
  // convert_into_nv12_frame checks the fit before it calls this.
  for (uint32_t y = 0; y < rows; ++y) {
    uint8_t* row = plane + static_cast<ptrdiff_t>(y) * stride;
    if (y < top || y >= bottom) {
      std::memset(row, value, width);
      continue;
    }
    std::memset(row, value, x0);
    std::memset(row + x1, value, width - x1);
  }
}

}  // namespace

Nv12Placement nv12_placement(int src_width, int src_height, uint32_t out_width, uint32_t out_height,
                             const PictureShape& shape) {
  const DisplaySize shown = display_size(src_width, src_height, shape);
  float sx = static_cast<float>(out_width) / static_cast<float>(shown.width);
  float sy = static_cast<float>(out_height) / static_cast<float>(shown.height);
  // std::min returns its first argument when either one is NaN, so a NaN sy drops out unaided, but
  // a NaN sx (0/0) has to be tested for.
  float s = std::isnan(sx) ? sy : std::min(sx, sy);
  Nv12Placement p{};
  // A shown size of 1080x1920 in a 1920x1080 output has factors of about 1.78 and 0.5625. The
  // smaller one gives 608x1080 (607.5 rounded up), with pad_x 656 and pad_y 0.
  p.scaled_width = scaled_side(shown.width, s);
  p.scaled_height = scaled_side(shown.height, s);
  p.pad_x = pad_for(out_width, p.scaled_width);
  p.pad_y = pad_for(out_height, p.scaled_height);
  // For a sideways turn the scaler works with the sides swapped: a picture shown as 608x1080 is
  // scaled to 1080x608 and then turned.
  p.unturned_width = shape.turned_sideways() ? p.scaled_height : p.scaled_width;
  p.unturned_height = shape.turned_sideways() ? p.scaled_width : p.scaled_height;
  return p;
}

Result<Nv12Frame> convert_to_nv12(Nv12Scaler& scaler, const AVFrame* frame, uint32_t out_width,
                                  uint32_t out_height) {
  return ff::capture<Nv12Frame>([&]() -> Nv12Frame {
    ensure_scaler(scaler, frame, out_width, out_height);

    const uint64_t luma_size = uint64_t{out_width} * out_height;
    Nv12Frame out = take_frame_buffer(nv12_size(out_width, out_height));
    // The pooled buffer still holds an earlier picture, so both planes are filled in full before
    // the new one is laid over them; otherwise the margins would show old pixels.
    std::fill(out.begin(), out.begin() + static_cast<ptrdiff_t>(luma_size), kBlackLuma);
    std::fill(out.begin() + static_cast<ptrdiff_t>(luma_size), out.end(), kNeutralChroma);

    const Nv12Planes pic = unturned_picture(scaler, frame);
    if (scaler.shape.quarter_turns != 0) {
      // The std::min keeps the subtraction from wrapping when the pad is larger than the output.
      const uint32_t room_w = out_width - std::min(out_width, scaler.pad_x);
      const uint32_t room_h = out_height - std::min(out_height, scaler.pad_y);
      uint8_t* luma = out.data() + static_cast<ptrdiff_t>(uint64_t{scaler.pad_y} * out_width + scaler.pad_x);
      uint8_t* chroma =
          out.data() + static_cast<ptrdiff_t>(luma_size + uint64_t{scaler.pad_y / 2} * out_width + scaler.pad_x);
      // Both corners use pad_x unhalved, since a chroma pair takes two bytes for two luma columns;
      // only the row count of the pad is halved.
      turn_into(scaler, pic, luma, out_width, chroma, out_width, room_w, room_h);
      return out;
    }

    const uint32_t sw = scaler.scaled_width;
    const uint32_t sh = scaler.scaled_height;
    const uint64_t room = out_width - std::min(out_width, scaler.pad_x);
    for (uint32_t y = 0; y < sh; ++y) {
      // Rows are copied one at a time because the source stride may be longer than the picture,
      // while the output is packed at out_width.
      copy_row(out, (uint64_t{scaler.pad_y} + y) * out_width + scaler.pad_x, luma_size, room,
               pic.data[0] + static_cast<ptrdiff_t>(y) * pic.linesize[0], sw);
    }
    const uint64_t chroma_end = out.size();
    for (uint32_t r = 0; r < sh / 2; ++r) {
      // The chroma plane follows out_height luma rows. At 1920x1080 with pad_x 656 and pad_y 0,
      // its first row is written at 2073600 + 656.
      uint64_t offset = uint64_t{out_width} * (uint64_t{out_height} + scaler.pad_y / 2 + r) + scaler.pad_x;
      // Offsets only grow from row to row, so the first one past the end finishes the loop.
      if (offset >= chroma_end) break;
      copy_row(out, offset, chroma_end, room, pic.data[1] + static_cast<ptrdiff_t>(r) * pic.linesize[1], sw);
    }
    return out;
  });
}

Result<bool> convert_into_nv12_frame(Nv12Scaler& scaler, const AVFrame* frame, AVFrame* out) {
  return ff::capture<bool>([&]() -> bool {
    // False is not an error: it tells the caller to take the general route. The frame must come
    // with writable buffers, as nothing here allocates or checks them.
    if (out->format != AV_PIX_FMT_NV12 || out->width < 2 || out->height < 2 || out->width % 2 || out->height % 2) {
      return false;
    }
    const auto width = static_cast<uint32_t>(out->width), height = static_cast<uint32_t>(out->height);
    ensure_scaler(scaler, frame, width, height);
    const uint32_t sw = scaler.scaled_width, sh = scaler.scaled_height;
    const uint32_t x0 = scaler.pad_x, y0 = scaler.pad_y;
    // The writes below are not clipped row by row, so a placement that does not fit is declined
    // before the frame is touched.
    if (x0 + sw > width || y0 + sh > height) return false;

    // Pad offsets are even, so the chroma pairs of the picture start on a pair.
    uint8_t* dst[4] = {out->data[0] + static_cast<ptrdiff_t>(y0) * out->linesize[0] + x0,
                       out->data[1] + static_cast<ptrdiff_t>(y0 / 2) * out->linesize[1] + x0, nullptr, nullptr};
    if (scaler.shape.quarter_turns != 0) {
      // The turn cannot be done in place, so the picture is scaled into the scaler's own frame
      // first and turned from there into the output.
      turn_into(scaler, unturned_picture(scaler, frame), dst[0], out->linesize[0], dst[1], out->linesize[1], sw, sh);
    } else if (is_scaled_size(scaler, frame)) {
      // The two frames may have different strides, so even an equal-sized picture is copied by
      // rows and not as one block.
      for (uint32_t y = 0; y < sh; ++y) {
        std::memcpy(dst[0] + static_cast<ptrdiff_t>(y) * out->linesize[0],
                    frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0], sw);
      }
      for (uint32_t r = 0; r < sh / 2; ++r) {
        std::memcpy(dst[1] + static_cast<ptrdiff_t>(r) * out->linesize[1],
                    frame->data[1] + static_cast<ptrdiff_t>(r) * frame->linesize[1], sw);
      }
    } else {
      // Scales straight into the output: the destination pointers already sit at the pad's corner,
      // and the output's own strides carry each row to the next.
      ff::check(sws_scale(scaler.ctx.get(), ff::const_planes(frame->data), frame->linesize, 0, frame->height, dst,
                          out->linesize),
                "sws_scale");
    }
    // After the picture: whatever the scaler wrote past its rows lands in a margin.
    fill_margins(out->data[0], out->linesize[0], width, height, y0, y0 + sh, x0, x0 + sw, kBlackLuma);
    // Rows are halved and columns are not, as these are bytes. With y0 134 and sh 810, the chroma
    // picture covers rows 67 to 471.
    fill_margins(out->data[1], out->linesize[1], width, height / 2, y0 / 2, (y0 + sh) / 2, x0, x0 + sw,
                 kNeutralChroma);
    return true;
  });
}

Nv12Frame copy_nv12_frame(const AVFrame* frame) {
  const auto width = static_cast<size_t>(frame->width), height = static_cast<size_t>(frame->height);
  Nv12Frame out;
  // Reserving the full size first means the appends below never move the buffer.
  out.reserve(nv12_size(static_cast<uint32_t>(frame->width), static_cast<uint32_t>(frame->height)));
  auto append_rows = [&](const uint8_t* plane, int stride, size_t rows) {
    for (size_t y = 0; y < rows; ++y) {
      const uint8_t* row = plane + static_cast<ptrdiff_t>(y) * stride;
      // Takes only the visible width and leaves out the stride's padding, so the result is packed:
      // a 1920x1080 frame gives 1080 + 540 rows of 1920 bytes, 3110400 in all.
      out.insert(out.end(), row, row + width);
    }
  };
  append_rows(frame->data[0], frame->linesize[0], height);
  append_rows(frame->data[1], frame->linesize[1], height / 2);
  return out;
}

}  // namespace vorn::engine
