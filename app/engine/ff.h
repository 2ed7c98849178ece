#pragma once
// FFmpeg ownership and error checking. Every FFmpeg object the engine creates is held by
// one of these pointers, and every call that can fail goes through check(), which turns a
// negative return into an error naming the call.
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/error.h"
#include "engine/ff_compat.h"

extern "C" {
#include <libavcodec/bsf.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace vorn::engine::ff {

struct FormatCloser {
  void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
struct CodecContextFreer {
  void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFreer {
  void operator()(SwsContext* p) const { sws_freeContext(p); }
};
struct SwrFreer {
  void operator()(SwrContext* p) const { swr_free(&p); }
};
struct BsfFreer {
  void operator()(AVBSFContext* p) const { av_bsf_free(&p); }
};
struct BufferUnref {
  void operator()(AVBufferRef* p) const { av_buffer_unref(&p); }
};
struct DictFreer {
  void operator()(AVDictionary* p) const { av_dict_free(&p); }
};

using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFreer>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFreer>;
using BsfPtr = std::unique_ptr<AVBSFContext, BsfFreer>;
using BufferPtr = std::unique_ptr<AVBufferRef, BufferUnref>;
using DictPtr = std::unique_ptr<AVDictionary, DictFreer>;

// A failed FFmpeg call, thrown by check() and turned back into an Error at the edge of
// each engine function.
class Failure : public std::runtime_error {
 public:
  explicit Failure(vorn::Error e) : std::runtime_error(e.alternate()), error_(std::move(e)) {}
  const vorn::Error& error() const { return error_; }

 private:
  vorn::Error error_;
};

// FFmpeg's text for an error code.
std::string error_text(int code);

// "call: text (code)".
vorn::Error call_error(std::string_view call, int code);

// Returns ret when it is not negative, else throws Failure naming the call.
inline int check(int ret, std::string_view call) {
  if (ret < 0) throw Failure(call_error(call, ret));
  return ret;
}

// Throws Failure with the given error.
[[noreturn]] void fail(vorn::Error e);

// A null result of an allocating call becomes a Failure naming the call.
template <class T>
T* check_alloc(T* p, std::string_view call) {
  if (!p) fail(vorn::Error(std::string(call) + " failed"));
  return p;
}

FramePtr alloc_frame();
PacketPtr alloc_packet();

// Runs body and turns a Failure into an Error result.
template <class T, class F>
vorn::Result<T> capture(F&& body) {
  try {
    return body();
  } catch (const Failure& f) {
    return f.error();
  }
}

// Runs body (returning a Status) and turns a Failure into an error status.
template <class F>
vorn::Status capture_status(F&& body) {
  try {
    return body();
  } catch (const Failure& f) {
    return f.error();
  }
}

// Converts a floating value to an integer type, saturating at its limits; NaN gives 0.
template <class I>
I saturating_cast(double v) {
  if (v != v) return 0;
  if (v <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (v >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

}  // namespace vorn::engine::ff
