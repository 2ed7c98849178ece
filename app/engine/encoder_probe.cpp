/*
 * Finds out whether an FFmpeg encoder works on this machine by opening a small one and discarding
 * it. probe_encoder looks the name up, accepts a codec without a device capability untried, and
 * sends the rest to one of two trials: vaapi_trial builds a device and a surface pool first,
 * device_trial opens the codec on a system-memory format. The two candidate functions at the end
 * combine the external ffmpeg's list with a probe or with names verified earlier. No state is kept
 * between calls, and a trial's objects are released when it returns.
 */
#include "engine/encoder_probe.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "core/log.h"
#include "engine/ff.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

namespace vorn::engine {

namespace {

// A trial encoder is tiny: it only has to open.
constexpr int kTrialSize = 256;
constexpr AVRational kTrialTimeBase{1, 30};
constexpr int64_t kTrialBitRate = 1'000'000;
constexpr int kTrialVaapiPool = 4;

// A codec may declare no formats at all; false then means "unknown" and not "refused", which is
// why trial_format tests the null list again.
bool lists_format(const AVCodec* codec, AVPixelFormat fmt) {
  if (!codec->pix_fmts) return false;
  for (const AVPixelFormat* p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p) {
    if (*p == fmt) return true;
  }
  return false;
}

// A pixel format the encoder accepts from system memory, so that a trial fails only for
// want of the device and never for a format it would not take: NV12 where offered (what the
// hardware encoders are fed), else YUV420P, else its first software format.
AVPixelFormat trial_format(const AVCodec* codec) {
  if (lists_format(codec, AV_PIX_FMT_NV12)) return AV_PIX_FMT_NV12;
  if (!codec->pix_fmts || lists_format(codec, AV_PIX_FMT_YUV420P)) return AV_PIX_FMT_YUV420P;
  for (const AVPixelFormat* p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(*p);
    // Hardware formats are skipped because they need a frames context, which device_trial does not
    // set up.
    if (d && !(d->flags & AV_PIX_FMT_FLAG_HWACCEL)) return *p;
  }
  return AV_PIX_FMT_YUV420P;
}

ff::CodecContextPtr trial_context(const AVCodec* codec, AVPixelFormat fmt) {
  ff::CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return nullptr;
  ctx->width = kTrialSize;
  ctx->height = kTrialSize;
  ctx->time_base = kTrialTimeBase;
  // The inverse of the 1/30 time base, so 30/1 frames per second.
  ctx->framerate = av_inv_q(kTrialTimeBase);
  ctx->bit_rate = kTrialBitRate;
  ctx->max_b_frames = 0;
  ctx->pix_fmt = fmt;
  return ctx;
}

bool vaapi_trial(const AVCodec* codec, std::string_view name) {
  struct stat st;
  // Checked first so that a machine without the render node is turned down before any device is
  // created.
  if (::stat(kVaapiRenderNode, &st) != 0) return false;
  auto ctx = trial_context(codec, AV_PIX_FMT_VAAPI);
  if (!ctx) return false;
  AVBufferRef* raw_device = nullptr;
  if (av_hwdevice_ctx_create(&raw_device, AV_HWDEVICE_TYPE_VAAPI, kVaapiRenderNode, nullptr, 0) < 0) return false;
  ff::BufferPtr device(raw_device);
  ff::BufferPtr frames(av_hwframe_ctx_alloc(device.get()));
  if (!frames) return false;
  auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
  fc->format = AV_PIX_FMT_VAAPI;
  // The layout inside the surfaces; the encoder itself only sees the opaque VA-API format.
  fc->sw_format = AV_PIX_FMT_NV12;
  fc->width = kTrialSize;
  fc->height = kTrialSize;
  fc->initial_pool_size = kTrialVaapiPool;
  if (av_hwframe_ctx_init(frames.get()) < 0) return false;
  // The pool must be attached before avcodec_open2. The context takes a reference of its own and
  // drops it when freed, so the local pointers may be released in any order.
  ctx->hw_frames_ctx = av_buffer_ref(frames.get());
  if (!ctx->hw_frames_ctx) return false;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
    log::get("vorn_ziru::av")->warn("[av] probe_encoder: '{}' VAAPI open failed", name);
    return false;
  }
  return true;
}

bool device_trial(const AVCodec* codec, std::string_view name) {
  auto ctx = trial_context(codec, trial_format(codec));
  // A context that could not be allocated ends in the same warning as an encoder that would not
  // open.
  if (ctx && avcodec_open2(ctx.get(), codec, nullptr) >= 0) return true;
  log::get("vorn_ziru::av")->warn("[av] probe_encoder: '{}' open failed (NVENC runtime/driver unavailable?)", name);
  return false;
}

bool listed_name(std::span<const std::string> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The vaapi flag has to count by itself: a name such as "h264_vaapi" has none of the suffixes
// is_hardware_named looks for.
bool needs_hardware(const EncoderCandidate& c) { return c.vaapi || is_hardware_named(c.name); }

}  // namespace

bool is_hardware_named(std::string_view name) {
  constexpr std::array<std::string_view, 4> kSuffixes = {"_nvenc", "_amf", "_qsv", "_videotoolbox"};
  return std::any_of(kSuffixes.begin(), kSuffixes.end(), [&](std::string_view s) { return name.ends_with(s); });
}

bool probe_encoder(std::string_view name, bool vaapi) {
  // c_str() would end at an embedded NUL, so "libx264" followed by a NUL and more text would be
  // looked up as plain "libx264".
  if (name.find('\0') != std::string_view::npos) return false;
  const std::string cname(name);
  const AVCodec* codec = avcodec_find_encoder_by_name(cname.c_str());
  if (!codec) {
    log::get("vorn_ziru::av")->warn("[av] probe_encoder: '{}' not found in FFmpeg build", name);
    return false;
  }
  // Hybrid encoders (QSV) need their device as much as hardware ones: offered untried they
  // would show up on every machine whose FFmpeg was merely built with them.
  constexpr int kDeviceBacked = AV_CODEC_CAP_HARDWARE | AV_CODEC_CAP_HYBRID;
  // The codec's own capability flags decide here, not its name. With vaapi set the trial is made
  // whatever the flags say.
  if (!vaapi && !(codec->capabilities & kDeviceBacked)) return true;
  return vaapi ? vaapi_trial(codec, name) : device_trial(codec, name);
}

bool hardware_encoder_usable(std::span<const std::string> listed, const EncoderCandidate& c, const ProbeFn& probe) {
  // The cheap tests come first, so the probe, which may block, runs only for a hardware candidate
  // that is listed.
  if (!needs_hardware(c)) return false;
  if (!listed_name(listed, c.name)) return false;
  return probe(c.name, c.vaapi);
}

bool encoder_candidate_listed(std::span<const std::string> listed, std::span<const std::string> verified,
                              const EncoderCandidate& c) {
  if (!listed_name(listed, c.name)) return false;
  if (!needs_hardware(c)) return true;
  // Only names are compared, so whoever fills `verified` must have tried each name in the mode it
  // will be used in.
  return listed_name(verified, c.name);
}

}  // namespace vorn::engine
