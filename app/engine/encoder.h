#pragma once
// Opening the live video encoder of an encoded kvq stream, and turning its packets into
// access units paired with the frames they were made from.
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "core/bounded_queue.h"
#include "core/error.h"
#include "engine/av.h"
#include "engine/ff.h"
#include "engine/nv12.h"

namespace vorn::engine {

struct VideoEncoderConfig {
  std::string name;  // FFmpeg encoder name
  uint32_t width = 0;
  uint32_t height = 0;
  FrameRate fps;
  uint32_t bitrate_kbps = 0;
  uint32_t gop = 0;
  bool vaapi = false;  // fed VA-API surfaces from the render node
  bool operator==(const VideoEncoderConfig&) const = default;
};

// An opened encoder with, for VA-API, its device, frames pool and the one surface every
// upload of the clip goes into.
struct VideoEncoder {
  ff::BufferPtr device;
  ff::BufferPtr frames;
  ff::CodecContextPtr ctx;
  ff::FramePtr hw_frame;
  // What the encoder is fed from system memory: NV12, or planar 4:2:0 for encoders that do
  // not take NV12 (libx265).
  AVPixelFormat sw_format = AV_PIX_FMT_NV12;
};

// Options the live software encoders open with: real time, no look-ahead. Other encoders
// open without options.
ff::DictPtr live_encoder_options(const std::string& name);

// Finds, configures and opens the encoder (one tick per frame, no B-frames). Logs the
// opening and how long avcodec_open2 took.
Result<VideoEncoder> open_video_encoder(const VideoEncoderConfig& cfg);

// The NV12 frame as an encoder input frame with the given timestamp (uploaded to the VA-API
// surface when the encoder has one). `sw_frame` holds the system-memory frame; one kept from
// an earlier call is filled again when nothing else holds it.
Result<AVFrame*> prepare_encoder_frame(VideoEncoder& enc, const Nv12Frame& nv12, int64_t pts,
                                       ff::FramePtr& sw_frame);

// Scales the decoded picture straight into the encoder's system-memory input frame: one
// conversion, where the general route (convert_to_nv12, then prepare_encoder_frame)
// converts and copies twice; its NV12 frame for a unit is copy_nv12_frame of sw_frame.
// False when the encoder does not take NV12 or the output size needs that route.
Result<bool> scale_into_encoder_frame(const VideoEncoder& enc, Nv12Scaler& scaler, const AVFrame* picture,
                                      ff::FramePtr& sw_frame);

// The frame scale_into_encoder_frame filled, as the encoder's input with the given timestamp.
Result<AVFrame*> encoder_input(VideoEncoder& enc, ff::FramePtr& sw_frame, int64_t pts);

// The Annex-B filter for the encoder's codec, when the build has it.
struct AnnexBFilter {
  ff::BsfPtr bsf;
  ff::PacketPtr out;
};
std::optional<AnnexBFilter> make_annexb_filter(const AVCodecContext* enc, bool hevc);

// Frames handed to the encoder and not yet paired with a unit, oldest first; none where the
// picture was not kept raw (nobody read it).
using PendingFrames = std::deque<std::optional<Nv12Frame>>;

// Where packets come from: avcodec_receive_packet of the encoder, or a stand-in.
using PacketSource = std::function<int(AVPacket*)>;

// Sends every packet the encoder has ready as a unit paired with the oldest pending frame;
// a packet that yields no bytes takes its frame with it, so pairs never shift. False when
// the unit receiver is gone.
bool drain_encoder_packets(const PacketSource& receive, AnnexBFilter* filter, PendingFrames& pending,
                           Sender<EncodedUnit>& units);

// Ends the stream: the encoder's last packets, then whatever the filter still holds (as
// units without a frame). Failed sends are ignored.
void flush_encoder(AVCodecContext* enc, AnnexBFilter* filter, PendingFrames& pending, Sender<EncodedUnit>& units);

}  // namespace vorn::engine
