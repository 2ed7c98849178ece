/*
 * Opens a live video encoder on system memory or VA-API surfaces, fills its input and turns its
 * packets into units for a queue. A picture gets in by one of two ways: scaled straight into the
 * reusable input frame and then passed to encoder_input, or copied from an NV12 buffer by
 * prepare_encoder_frame. The caller sends the result to the encoder and queues one pending entry
 * for it, which draining pairs with a packet by order alone. Flushing comes last, because it puts
 * the encoder into draining.
 */
#include "engine/encoder.h"

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "core/log.h"
#include "engine/encoder_probe.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

namespace vorn::engine {
namespace {

constexpr int kVaapiPoolSize = 8;
constexpr AVCodecID kH264 = AV_CODEC_ID_H264;  // 27
constexpr AVCodecID kHevc = AV_CODEC_ID_HEVC;  // 173

bool takes_format(const AVCodec* codec, AVPixelFormat fmt) {
  // A codec without a format list rules nothing out, so the first format asked for, NV12, is
  // chosen.
  if (!codec->pix_fmts) return true;
  for (const AVPixelFormat* p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p) {
    if (*p == fmt) return true;
  }
  return false;
}

// NV12 is preferred because pictures can be scaled straight into it; YUV420P costs a chroma split
// for each picture in prepare_encoder_frame.
AVPixelFormat software_input_format(const AVCodec* codec) {
  if (takes_format(codec, AV_PIX_FMT_NV12)) return AV_PIX_FMT_NV12;
  if (takes_format(codec, AV_PIX_FMT_YUV420P)) return AV_PIX_FMT_YUV420P;
  return AV_PIX_FMT_NV12;  // let avcodec_open2 say what it thinks of it
}

void open_vaapi(VideoEncoder& enc, const VideoEncoderConfig& cfg) {
  AVBufferRef* device = nullptr;
  int ret = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, kVaapiRenderNode, nullptr, 0);
  if (ret < 0) ff::fail(Error(fmt::format("VAAPI device open failed: {} ({})", ff::error_text(ret), ret)));
  // Owned from here on, so a failure in a later step releases the device along with enc.
  enc.device.reset(device);
  enc.frames.reset(av_hwframe_ctx_alloc(enc.device.get()));
  if (!enc.frames) ff::fail(Error("av_hwframe_ctx_alloc failed"));
  auto* fc = reinterpret_cast<AVHWFramesContext*>(enc.frames->data);
  fc->format = AV_PIX_FMT_VAAPI;
  fc->sw_format = AV_PIX_FMT_NV12;
  fc->width = static_cast<int>(cfg.width);
  fc->height = static_cast<int>(cfg.height);
  fc->initial_pool_size = kVaapiPoolSize;
  ret = av_hwframe_ctx_init(enc.frames.get());
  if (ret < 0) ff::fail(Error(fmt::format("av_hwframe_ctx_init failed: {} ({})", ff::error_text(ret), ret)));
}

// Copies `rows` rows of `width` bytes between planes of different strides.
void copy_plane(uint8_t* dst, int dst_stride, const uint8_t* src, size_t src_stride, size_t width, size_t rows) {
  // Rows are copied one at a time because a stride may be wider than the picture. With a width of
  // 100 and strides of 128 and 100, row 2 is read at byte 200 and written at byte 256.
  for (size_t y = 0; y < rows; ++y) {
    std::memcpy(dst + static_cast<ptrdiff_t>(y) * dst_stride, src + y * src_stride, width);
  }
}

// Sends one unit; false when the receiver is gone.
bool send_unit(Sender<EncodedUnit>& units, std::vector<uint8_t> data, std::optional<Nv12Frame> raw) {
  return units.send(EncodedUnit{std::move(data), std::move(raw)});
}

void append_packet(std::vector<uint8_t>& out, const AVPacket* p) {
  if (p->data && p->size > 0) out.insert(out.end(), p->data, p->data + p->size);
}

}  // namespace

ff::DictPtr live_encoder_options(const std::string& name) {
  AVDictionary* d = nullptr;
  if (name == "libx264" || name == "libx265") {
    av_dict_set(&d, "preset", "veryfast", 0);
    av_dict_set(&d, "tune", "zerolatency", 0);
  }
  // Closed GOPs: x265 otherwise starts later GOPs with CRA pictures, which receivers are
  // not told are keyframes, so one joining after the first unit would wait for ever.
  if (name == "libx265") av_dict_set(&d, "x265-params", "log-level=error:open-gop=0", 0);
  // For other encoder names d is still null here, which avcodec_open2 takes as no options.
  return ff::DictPtr(d);
}

Result<VideoEncoder> open_video_encoder(const VideoEncoderConfig& cfg) {
  auto log = log::get("vorn_ziru::av");
  log->info("[av] opening encoder: {} vaapi={} {}x{} {}/{}", cfg.name, cfg.vaapi, cfg.width, cfg.height,
            cfg.fps.num, cfg.fps.den);
  return ff::capture<VideoEncoder>([&]() -> VideoEncoder {
    // c_str() would end at an embedded NUL and might then match a different encoder, so such a
    // name counts as not found.
    const AVCodec* codec =
        cfg.name.find('\0') == std::string::npos ? avcodec_find_encoder_by_name(cfg.name.c_str()) : nullptr;
    if (!codec) ff::fail(Error(fmt::format("encoder {} not found in static build", cfg.name)));

    VideoEncoder enc;
    if (cfg.vaapi) open_vaapi(enc, cfg);

    enc.ctx.reset(ff::check_alloc(avcodec_alloc_context3(codec), "avcodec_alloc_context3"));
    AVCodecContext* c = enc.ctx.get();
    enc.sw_format = cfg.vaapi ? AV_PIX_FMT_NV12 : software_input_format(codec);
    c->width = static_cast<int>(cfg.width);
    c->height = static_cast<int>(cfg.height);
    c->pix_fmt = cfg.vaapi ? AV_PIX_FMT_VAAPI : enc.sw_format;
    // Widened before multiplying: 5000000 kbps becomes 5000000000, which does not fit in 32 bits.
    c->bit_rate = int64_t{cfg.bitrate_kbps} * 1000;
    c->gop_size = static_cast<int>(std::min<uint32_t>(cfg.gop, INT32_MAX));
    // One tick is one frame, so the pts is simply the frame index. At 30000/1001 the time base is
    // 1001/30000, and frame 30 falls at 1.001 s.
    c->time_base = AVRational{static_cast<int>(cfg.fps.den), static_cast<int>(cfg.fps.num)};
    c->framerate = AVRational{static_cast<int>(cfg.fps.num), static_cast<int>(cfg.fps.den)};
    // Without B-frames, packets come out in the order the pictures went in, which the pairing in
    // drain_encoder_packets relies on.
    c->max_b_frames = 0;
    if (cfg.vaapi) {
      c->hw_frames_ctx = ff::check_alloc(av_buffer_ref(enc.frames.get()), "av_buffer_ref");
      c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }

    ff::DictPtr opts = live_encoder_options(cfg.name);
    // avcodec_open2 frees the dictionary and leaves one with the options it did not use. Ownership
    // is given up for the call and taken back before the result is checked, so a failed open leaks
    // nothing.
    AVDictionary* raw_opts = opts.release();
    auto t0 = std::chrono::steady_clock::now();
    int ret = avcodec_open2(c, codec, &raw_opts);
    double open_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    opts.reset(raw_opts);
    ff::check(ret, "avcodec_open2");
    log->info("[av] encoder context opened: {} (avcodec_open took {:.1f} ms)", cfg.name, open_ms);

    if (cfg.vaapi) {
      // Its presence is what makes input_with_pts upload each picture instead of returning the
      // system-memory frame.
      enc.hw_frame = ff::alloc_frame();
      // A surface that cannot be had shows up as failed uploads, each skipping its frame.
      (void)av_hwframe_get_buffer(enc.frames.get(), enc.hw_frame.get(), 0);
    }
    return enc;
  });
}

namespace {

// The system-memory input frame, ready to be written: the one kept from the last picture
// when the encoder has let go of it, else a new one. Never copies the old picture.
AVFrame* writable_input_frame(const VideoEncoder& enc, ff::FramePtr& sw_frame) {
  const AVCodecContext* c = enc.ctx.get();
  // A frame is writable only while nobody else holds a reference to its buffers. Refilling one the
  // encoder still holds would alter a picture it has yet to encode, so a new frame is taken
  // instead, as it is after a change of format or size.
  if (!sw_frame || sw_frame->format != enc.sw_format || sw_frame->width != c->width ||
      sw_frame->height != c->height || !sw_frame->buf[0] || !av_frame_is_writable(sw_frame.get())) {
    sw_frame = ff::alloc_frame();
    sw_frame->format = enc.sw_format;
    sw_frame->width = c->width;
    sw_frame->height = c->height;
    ff::check(av_frame_get_buffer(sw_frame.get(), 0), "av_frame_get_buffer");
  }
  return sw_frame.get();
}

// The filled system-memory frame as the encoder's input, uploaded to the VA-API surface
// when the encoder has one.
AVFrame* input_with_pts(VideoEncoder& enc, AVFrame* sw, int64_t pts) {
  sw->pts = pts;
  if (!enc.hw_frame) return sw;
  ff::check(av_hwframe_transfer_data(enc.hw_frame.get(), sw, 0), "av_hwframe_transfer_data");
  // The transfer moves pixels only, so the surface needs the pts set on it as well.
  enc.hw_frame->pts = pts;
  return enc.hw_frame.get();
}

}  // namespace

Result<AVFrame*> prepare_encoder_frame(VideoEncoder& enc, const Nv12Frame& nv12, int64_t pts,
                                       ff::FramePtr& sw_frame) {
  return ff::capture<AVFrame*>([&]() -> AVFrame* {
    const AVCodecContext* c = enc.ctx.get();
    const size_t w = static_cast<size_t>(c->width), h = static_cast<size_t>(c->height);
    // Luma plus half as many rows of interleaved chroma: 1280x720 needs 921600 + 460800 = 1382400
    // bytes. Anything shorter would be read past its end below.
    if (nv12.size() < w * h + (w * (h / 2))) ff::fail(Error("frame smaller than the encoder size"));
    AVFrame* sw = writable_input_frame(enc, sw_frame);

    const uint8_t* luma = nv12.data();
    const uint8_t* chroma = nv12.data() + w * h;
    copy_plane(sw->data[0], sw->linesize[0], luma, w, w, h);
    if (enc.sw_format == AV_PIX_FMT_NV12) {
      copy_plane(sw->data[1], sw->linesize[1], chroma, w, w, h / 2);
    } else {
      // YUV420P wants the interleaved chroma pairs in two planes: of the bytes U0 V0 U1 V1, i = 1
      // puts byte 2 into u[1] and byte 3 into v[1].
      for (size_t r = 0; r < h / 2; ++r) {
        const uint8_t* src = chroma + r * w;
        uint8_t* u = sw->data[1] + static_cast<ptrdiff_t>(r) * sw->linesize[1];
        uint8_t* v = sw->data[2] + static_cast<ptrdiff_t>(r) * sw->linesize[2];
        for (size_t i = 0; i < w / 2; ++i) {
          u[i] = src[2 * i];
          v[i] = src[2 * i + 1];
        }
      }
    }
    return input_with_pts(enc, sw, pts);
  });
}

Result<bool> scale_into_encoder_frame(const VideoEncoder& enc, Nv12Scaler& scaler, const AVFrame* picture,
                                      ff::FramePtr& sw_frame) {
  // The frame is left untouched here; on false, the caller converts to an Nv12Frame and goes
  // through prepare_encoder_frame.
  if (enc.sw_format != AV_PIX_FMT_NV12) return false;
  return ff::capture<bool>([&]() -> bool {
    AVFrame* sw = writable_input_frame(enc, sw_frame);
    auto placed = convert_into_nv12_frame(scaler, picture, sw);
    if (!placed) ff::fail(std::move(placed).error());
    return *placed;
  });
}

// sw_frame must already hold the picture, so call this only after scale_into_encoder_frame has
// returned true.
Result<AVFrame*> encoder_input(VideoEncoder& enc, ff::FramePtr& sw_frame, int64_t pts) {
  return ff::capture<AVFrame*>([&]() -> AVFrame* { return input_with_pts(enc, sw_frame.get(), pts); });
}

// Call it once the encoder is open, as the parameters are copied from its context. On failure
// there is no filter, and drain_encoder_packets then passes packets on as the encoder wrote them.
std::optional<AnnexBFilter> make_annexb_filter(const AVCodecContext* enc, bool hevc) {
  const AVBitStreamFilter* f = av_bsf_get_by_name(hevc ? "hevc_mp4toannexb" : "h264_mp4toannexb");
  if (!f) return std::nullopt;
  AVBSFContext* raw = nullptr;
  if (av_bsf_alloc(f, &raw) < 0) return std::nullopt;
  AnnexBFilter filter{ff::BsfPtr(raw), nullptr};
  if (avcodec_parameters_from_context(raw->par_in, enc) < 0) return std::nullopt;
  // The id is set to match the chosen filter, because av_bsf_init refuses a codec the filter does
  // not support.
  raw->par_in->codec_id = hevc ? kHevc : kH264;
  raw->time_base_in = enc->time_base;
  if (av_bsf_init(raw) < 0) return std::nullopt;
  filter.out.reset(av_packet_alloc());
  if (!filter.out) return std::nullopt;
  return filter;
}

// Returns false only when the receiver is gone. A negative result from `receive`, be it "needs
// more input", the end or an error, ends the drain with true.
bool drain_encoder_packets(const PacketSource& receive, AnnexBFilter* filter, PendingFrames& pending,
                           Sender<EncodedUnit>& units) {
  ff::PacketPtr pkt(av_packet_alloc());
  if (!pkt) return true;
  for (;;) {
    if (receive(pkt.get()) < 0) return true;
    std::optional<Nv12Frame> raw;
    // The entry is taken before filtering, so a packet that yields no unit still uses up its
    // picture. If the second of three packets is refused, the third still gets the third picture.
    // An entry may be empty when no raw picture was wanted.
    if (!pending.empty()) {
      raw = std::move(pending.front());
      pending.pop_front();
    }
    std::vector<uint8_t> data;
    if (filter) {
      if (av_bsf_send_packet(filter->bsf.get(), pkt.get()) < 0) {
        // The filter takes over the packet only on success; a refused one has to be emptied here
        // before it is reused.
        av_packet_unref(pkt.get());
        continue;
      }
      // The filter may return several packets or none for one input; whatever comes is joined into
      // a single unit.
      while (av_bsf_receive_packet(filter->bsf.get(), filter->out.get()) >= 0) {
        append_packet(data, filter->out.get());
        av_packet_unref(filter->out.get());
      }
    } else {
      append_packet(data, pkt.get());
    }
    av_packet_unref(pkt.get());
    if (data.empty()) continue;
    if (!send_unit(units, std::move(data), std::move(raw))) return false;
  }
}

// The null frame starts the encoder's draining, after which it takes no more pictures. The filter
// gets its own end signal only after the encoder's last packets have gone through it.
void flush_encoder(AVCodecContext* enc, AnnexBFilter* filter, PendingFrames& pending, Sender<EncodedUnit>& units) {
  (void)avcodec_send_frame(enc, nullptr);
  (void)drain_encoder_packets([enc](AVPacket* p) { return avcodec_receive_packet(enc, p); }, filter, pending,
                              units);
  if (!filter) return;
  (void)av_bsf_send_packet(filter->bsf.get(), nullptr);
  // Units the filter releases this late carry no picture, since pending entries are matched to
  // encoder packets.
  while (av_bsf_receive_packet(filter->bsf.get(), filter->out.get()) >= 0) {
    std::vector<uint8_t> data;
    append_packet(data, filter->out.get());
    av_packet_unref(filter->out.get());
    if (!data.empty()) (void)send_unit(units, std::move(data), std::nullopt);
  }
}

}  // namespace vorn::engine
