/*
 * Works out how a decoded picture must be stretched and turned for display. Stream values are read
 * once into a StreamShape, which is then combined with each frame's own data into a PictureShape.
 * That shape gives the display size. Unusable ratios and matrices fall back to square pixels and
 * no turn.
 */
#include "engine/picture_shape.h"

#include <cmath>
#include <utility>

extern "C" {
#include <libavutil/display.h>
}

namespace vorn::engine {
namespace {

bool usable(AVRational r) { return r.num > 0 && r.den > 0; }

AVRational reduced(AVRational r) {
  av_reduce(&r.num, &r.den, r.num, r.den, INT32_MAX);
  return r;
}

}  // namespace

int quarter_turns_of(const int32_t matrix[9]) {
  if (!matrix) return 0;
  const double ccw = av_display_rotation_get(matrix);
  if (!std::isfinite(ccw)) return 0;
  // The matrix names the turn counter-clockwise; playback turns the picture back the
  // other way.
  const long quarters = std::lround(-ccw / 90.0);
  // C++ keeps the sign in %, so 4 is added: 90 degrees counter-clockwise gives -1, then 3
  // clockwise turns.
  return static_cast<int>(((quarters % 4) + 4) % 4);
}

StreamShape stream_shape(AVStream* stream) {
  StreamShape s;
  if (!stream) return s;
  if (usable(stream->sample_aspect_ratio)) s.pixel_aspect = reduced(stream->sample_aspect_ratio);
  s.quarter_turns = quarter_turns_of(ff::stream_display_matrix(stream));
  return s;
}

PictureShape picture_shape(const AVFrame* frame, const StreamShape& stream) {
  PictureShape shape;
  if (usable(stream.pixel_aspect)) shape.pixel_aspect = stream.pixel_aspect;
  else if (frame && usable(frame->sample_aspect_ratio)) shape.pixel_aspect = reduced(frame->sample_aspect_ratio);
  shape.quarter_turns = stream.quarter_turns;
  if (frame) {
    const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
    // Nine int32 values are read from the side data, so a shorter block is ignored.
    if (sd && sd->size >= 9 * sizeof(int32_t)) {
      shape.quarter_turns = quarter_turns_of(reinterpret_cast<const int32_t*>(sd->data));
    }
  }
  return shape;
}

DisplaySize display_size(int width, int height, const PictureShape& shape) {
  // 720 x 576 at 16:15 gives 768 x 576, or 576 x 768 when turned sideways.
  DisplaySize d{static_cast<double>(width) * shape.pixel_aspect.num / shape.pixel_aspect.den,
                static_cast<double>(height)};
  if (shape.turned_sideways()) std::swap(d.width, d.height);
  return d;
}

}  // namespace vorn::engine
