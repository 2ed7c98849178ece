#include "outputs/frame_grab.h"

#include <exception>
#include <optional>
#include <utility>

#include "engine/clip_reader.h"
#include "engine/media_input.h"

namespace vorn::outputs {
namespace {

using engine::MediaInput;
using engine::StreamDecoder;

// The pictures this far before the start are kept: the grab bridges the moment a decoder
// opens, and a picture just before the start is better than black.
constexpr double kGrabMarginSecs = 0.5;

// Every picture the decoder has ready after a packet; false once the list is full.
bool take_pictures(const StreamDecoder& dec, AVFrame* frame, double threshold, engine::Nv12Scaler& scaler,
                   uint32_t width, uint32_t height, GrabbedFrames& out) {
  while (avcodec_receive_frame(dec.ctx.get(), frame) >= 0) {
    const double t = engine::frame_time_secs(frame, dec.time_base);
    if (!(t < threshold)) {
      auto nv12 = engine::convert_to_nv12(scaler, frame, width, height);
      if (nv12) out.push_back(std::move(*nv12));
    }
    av_frame_unref(frame);
    if (out.size() >= kGrabFrames) return false;
  }
  return true;
}

GrabbedFrames grab(MediaInput& input, double start_secs, uint32_t width, uint32_t height) {
  GrabbedFrames out;
  out.reserve(kGrabFrames);
  std::optional<StreamDecoder> dec = engine::open_video_decoder(input);
  if (!dec) return out;
  engine::seek_input(input, start_secs);
  avcodec_flush_buffers(dec->ctx.get());

  const double threshold = start_secs - kGrabMarginSecs;
  auto packet = engine::ff::alloc_packet();
  auto frame = engine::ff::alloc_frame();
  engine::Nv12Scaler scaler;
  scaler.stream = engine::decoder_stream_shape(input, *dec);
  // What the decoder still holds at the end of the input is left there: the grab only has
  // to bridge the restarted decoder's first moments.
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    const bool ours = packet->stream_index == dec->stream_index;
    const bool accepted = ours && avcodec_send_packet(dec->ctx.get(), packet.get()) >= 0;
    av_packet_unref(packet.get());
    if (accepted && !take_pictures(*dec, frame.get(), threshold, scaler, width, height, out)) break;
  }
  return out;
}

}  // namespace

GrabbedFrames grab_frames_task(const std::string& path, double start_secs, uint32_t width, uint32_t height) {
  auto input = engine::open_media_input(path);
  if (!input) return {};
  try {
    GrabbedFrames frames = grab(*input, start_secs, width, height);
    engine::close_media_input(*input);
    return frames;
  } catch (const std::exception&) {
    return {};
  }
}

rt::Task<void> kvq_frame_grab_task(Sender<GrabbedFrames> reply, std::string path, double start_secs,
                                   uint32_t width, uint32_t height) {
  GrabbedFrames frames;
  try {
    auto job = [path = std::move(path), start_secs, width, height] {
      return grab_frames_task(path, start_secs, width, height);
    };
    // Named first: g++ 12 may destroy a temporary of a co_await expression twice.
    auto decode = rt::run_blocking(std::move(job));
    frames = co_await std::move(decode);
  } catch (const std::exception&) {
    frames.clear();
  }
  (void)reply.try_send(std::move(frames));
}

Receiver<GrabbedFrames> spawn_frame_grab(std::string path, double start_secs, uint32_t width, uint32_t height) {
  auto [tx, rx] = bounded_channel<GrabbedFrames>(1);
  rt::start();
  rt::spawn(kvq_frame_grab_task(std::move(tx), std::move(path), start_secs, width, height));
  return std::move(rx);
}

}  // namespace vorn::outputs
