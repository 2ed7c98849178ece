#include "engine/audio_convert.h"

#include <algorithm>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

namespace vorn::engine {
namespace {

AVChannelLayout input_layout(int channels) {
  AVChannelLayout layout{};
  switch (channels) {
    case 1: layout = AV_CHANNEL_LAYOUT_MONO; break;
    case 6: layout = AV_CHANNEL_LAYOUT_5POINT1_BACK; break;
    case 8: layout = AV_CHANNEL_LAYOUT_7POINT1; break;
    default: av_channel_layout_default(&layout, channels); break;
  }
  return layout;
}

}  // namespace

ff::SwrPtr make_audio_resampler(int sample_rate, int sample_format, int channels) {
  AVChannelLayout in_layout = input_layout(channels);
  AVChannelLayout out_layout = AV_CHANNEL_LAYOUT_STEREO;
  SwrContext* raw = nullptr;
  int ret = swr_alloc_set_opts2(&raw, &out_layout, AV_SAMPLE_FMT_FLT, kOutputSampleRate, &in_layout,
                                static_cast<AVSampleFormat>(sample_format), sample_rate, 0, nullptr);
  av_channel_layout_uninit(&in_layout);
  ff::SwrPtr ctx(raw);
  if (ret < 0 || !ctx) return nullptr;
  // A downmix adds channels together: unscaled, 5.1 at full scale comes out far above it,
  // and the output has no limiter. The matrix is scaled so no output channel can pass full
  // scale; a straight stereo source is left as it is.
  if (av_opt_set_double(ctx.get(), "rematrix_maxval", 1.0, 0) < 0) return nullptr;
  if (swr_init(ctx.get()) < 0) return nullptr;
  return ctx;
}

AudioFrameConverter make_audio_converter(int sample_rate, int sample_format, int channels) {
  return AudioFrameConverter{make_audio_resampler(sample_rate, sample_format, channels), sample_rate,
                             sample_format, channels};
}

Result<AudioChunk> resample_audio_frame(AudioFrameConverter& conv, const AVFrame* frame) {
  const int channels = frame->ch_layout.nb_channels;
  if (frame->sample_rate != conv.sample_rate || frame->format != conv.sample_format ||
      channels != conv.channels) {
    conv = make_audio_converter(frame->sample_rate, frame->format, channels);
  }
  if (!conv.ctx) return AudioChunk{};

  // Room for everything the resampler can give for this frame, counted at the output
  // rate: what it already holds plus this frame's samples, rescaled to 48 kHz.
  int64_t pending_in = swr_get_delay(conv.ctx.get(), conv.sample_rate) + frame->nb_samples;
  int64_t capacity = av_rescale_rnd(pending_in, kOutputSampleRate, conv.sample_rate, AV_ROUND_UP) + 16;
  if (capacity <= 0 || capacity > INT32_MAX / 2) return AudioChunk{};

  AudioChunk out(static_cast<size_t>(capacity) * 2, 0.0f);
  uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(out.data())};
  int n = swr_convert(conv.ctx.get(), dst, static_cast<int>(capacity), ff::const_planes(frame->extended_data),
                      frame->nb_samples);
  if (n < 0) return ff::call_error("swr_convert", n);
  out.resize(std::min(out.size(), static_cast<size_t>(n) * 2));
  // A lossy codec's overshoot of a full-scale source still stops at full scale.
  for (float& v : out) v = std::clamp(v, -1.0f, 1.0f);
  return out;
}

}  // namespace vorn::engine
