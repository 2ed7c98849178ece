/*
 * Turns FFmpeg's negative codes and null allocations into the engine's errors; the two allocators
 * throw Failure through check_alloc, so the pointers they return are never null.
 */
#include "engine/ff.h"

#include <fmt/format.h>

extern "C" {
#include <libavutil/error.h>
}

namespace vorn::engine::ff {

std::string error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  // For a code it does not know, av_strerror still writes a generic text, so its result is not
  // needed.
  av_strerror(code, buf, sizeof buf);
  return buf;
}

vorn::Error call_error(std::string_view call, int code) {
  return vorn::Error(fmt::format("{} ({})", error_text(code), code)).context(std::string(call));
}

void fail(vorn::Error e) { throw Failure(std::move(e)); }

FramePtr alloc_frame() { return FramePtr(check_alloc(av_frame_alloc(), "av_frame_alloc")); }
PacketPtr alloc_packet() { return PacketPtr(check_alloc(av_packet_alloc(), "av_packet_alloc")); }

}  // namespace vorn::engine::ff
