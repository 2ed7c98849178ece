#pragma once
// The shape a decoded picture is shown in: the width of its pixels against their height,
// and the quarter turns that stand it upright, as ffmpeg's own playback shows the file.
// Both come from the frame when it carries them, else from its stream.
#include <cstdint>

#include "engine/ff.h"

namespace vorn::engine {

struct PictureShape {
  AVRational pixel_aspect{1, 1};  // always positive; 1:1 for square pixels
  int quarter_turns = 0;          // clockwise, 0..3

  bool operator==(const PictureShape& o) const {
    return av_cmp_q(pixel_aspect, o.pixel_aspect) == 0 && quarter_turns == o.quarter_turns;
  }
  bool turned_sideways() const { return quarter_turns % 2 != 0; }
};

// What a stream says about its pictures: an unset aspect is {0, 1}, and a stream without a
// display matrix has no turns.
struct StreamShape {
  AVRational pixel_aspect{0, 1};
  int quarter_turns = 0;
};

StreamShape stream_shape(AVStream* stream);

// The quarter turns a display matrix asks for, rounded to the nearest (a matrix that is no
// rotation gives 0).
int quarter_turns_of(const int32_t matrix[9]);

// The container's pixel aspect wins over the picture's own, as in ffmpeg's playback (an
// edit can correct it there); the frame's display matrix wins over the stream's.
PictureShape picture_shape(const AVFrame* frame, const StreamShape& stream);

// The picture's displayed width and height, in source pixels of height: what is fitted to
// the output.
struct DisplaySize {
  double width;
  double height;
};
DisplaySize display_size(int width, int height, const PictureShape& shape);

}  // namespace vorn::engine
