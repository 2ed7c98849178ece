#pragma once
// FFmpeg 5.1 is what this platform ships; these wrappers stand where the code would use
// the newer API, so a later upgrade is a change in one file.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

namespace vorn::engine::ff {

inline int64_t frame_duration(const AVFrame* f) { return f->pkt_duration; }
inline bool frame_is_key(const AVFrame* f) { return f->key_frame != 0; }
inline bool frame_is_interlaced(const AVFrame* f) { return f->interlaced_frame != 0; }
inline int64_t codec_frame_number(const AVCodecContext* c) { return c->frame_number; }

// The stream's declared frame rate; newer FFmpeg also carries it in codecpar.
inline AVRational stream_frame_rate(const AVStream* st) { return st->avg_frame_rate; }

// The display matrix side data of a stream, or null.
inline const int32_t* stream_display_matrix(AVStream* st) {
  size_t size = 0;
  auto* data = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
  return size >= 9 * sizeof(int32_t) ? reinterpret_cast<const int32_t*>(data) : nullptr;
}

// av_image_copy wants const source planes behind a non-const pointer array in 5.1.
inline void image_copy(uint8_t* dst[4], int dst_linesize[4], uint8_t* const src[4], const int src_linesize[4],
                       AVPixelFormat fmt, int w, int h) {
  av_image_copy(dst, dst_linesize, const_cast<const uint8_t**>(src), src_linesize, fmt, w, h);
}

inline const uint8_t** const_planes(uint8_t* const* planes) {
  return const_cast<const uint8_t**>(planes);
}

}  // namespace vorn::engine::ff
