/*
 * Opens a local media file, opens decoders for its first video and audio streams, seeks in it and
 * turns frame timestamps into seconds. open_media_input yields the container, and open_decoder
 * copies a stream's parameters from it into a new decoder. The stream index kept beside that
 * decoder lets decoder_stream_shape find the stream again. A file that cannot be opened gives an
 * error with a text, while a missing or unusable decoder is just an empty optional.
 */
#include "engine/media_input.h"

#include <string_view>

#include <fmt/format.h>

#include "core/log.h"

namespace vorn::engine {
namespace {

constexpr int kAv1CodecId = 226;

std::optional<StreamDecoder> open_decoder(const MediaInput& input, AVMediaType type, int video_threads = 1) {
  AVFormatContext* fmt = input.get();
  if (!fmt) return std::nullopt;
  AVStream* stream = nullptr;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    // The first stream of the type is final: if it has no usable decoder, later streams of that
    // type are not tried.
    if (fmt->streams[i]->codecpar->codec_type == type) {
      stream = fmt->streams[i];
      break;
    }
  }
  if (!stream) return std::nullopt;

  const AVCodec* codec = nullptr;
  if (type == AVMEDIA_TYPE_VIDEO && stream->codecpar->codec_id == kAv1CodecId) {
    // Null when the build has no libdav1d; the lookup by codec id below then serves AV1 too.
    codec = avcodec_find_decoder_by_name("libdav1d");
    if (codec) {
      log::get("vorn_ziru::av")
          ->info("[av] video codec_id {}: using preferred decoder (libdav1d for AV1)", kAv1CodecId);
    }
  }
  if (!codec) codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return std::nullopt;

  ff::CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return std::nullopt;
  if (avcodec_parameters_to_context(ctx.get(), stream->codecpar) < 0) return std::nullopt;
  // Has to be set before avcodec_open2, which starts the threads. Audio keeps FFmpeg's default.
  if (type == AVMEDIA_TYPE_VIDEO) ctx->thread_count = video_threads;
  // The packets' time base lets the decoder move a frame's timestamp past the samples it
  // skips (an encoder's priming, an edit list's cut): without it the sound keeps the
  // timestamp of samples nobody hears and plays late by the codec's delay.
  ctx->pkt_timebase = stream->time_base;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return std::nullopt;
  return StreamDecoder{std::move(ctx), stream->index, stream->time_base};
}

// The demuxer that reads every stream's codec, size, rate and extradata from the header.
constexpr std::string_view kMovDemuxer = "mov,mp4,m4a,3gp,3g2,mj2";

bool header_describes_streams(const AVFormatContext* fmt) {
  // The name is compared as a whole list, not by its parts. AVFMTCTX_NOHEADER means that streams
  // may still appear while packets are read, so the header cannot be relied on.
  if (!fmt->iformat || fmt->iformat->name != kMovDemuxer || (fmt->ctx_flags & AVFMTCTX_NOHEADER)) return false;
  // Without this test a file with no streams would pass the loop unchecked and count as fully
  // described.
  if (fmt->nb_streams == 0) return false;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVCodecParameters* par = fmt->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && (par->codec_id == AV_CODEC_ID_NONE || par->width <= 0 ||
                                                  par->height <= 0))
      return false;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && (par->codec_id == AV_CODEC_ID_NONE || par->sample_rate <= 0 ||
                                                  par->ch_layout.nb_channels <= 0))
      return false;
  }
  return true;
}

}  // namespace

Result<MediaInput> open_media_input(const std::string& path, StreamProbe probe) {
  // c_str() would stop at the NUL and a different, shorter path would be opened.
  if (path.find('\0') != std::string::npos) {
    return Error("path contains a NUL byte").context("avformat_open_input");
  }
  std::string url = path;
  // "a:b.mp4" becomes "file:a:b.mp4"; without the prefix, "a" would be read as a protocol. A
  // leading slash rules that out already.
  if (url.empty() || url.front() != '/') url = "file:" + url;

  AVDictionary* raw_opts = nullptr;
  av_dict_set(&raw_opts, "protocol_whitelist", "file", 0);
  ff::DictPtr opts(raw_opts);

  AVFormatContext* raw = nullptr;
  // avformat_open_input swaps the dictionary for one holding the options it did not use, so
  // ownership is given up before the call and taken back after it, on success and failure alike.
  raw_opts = opts.release();
  int ret = avformat_open_input(&raw, url.c_str(), nullptr, &raw_opts);
  opts.reset(raw_opts);
  // On failure FFmpeg has already freed the context and left `raw` null, so there is nothing to
  // close.
  if (ret < 0) return ff::call_error("avformat_open_input", ret);
  MediaInput input{ff::FormatPtr(raw)};
  if (probe == StreamProbe::to_play && header_describes_streams(input.get())) return input;
  ret = avformat_find_stream_info(input.get(), nullptr);
  if (ret < 0) return ff::call_error("avformat_find_stream_info", ret);
  return input;
}

void close_media_input(MediaInput& input) { input.fmt.reset(); }

std::optional<StreamDecoder> open_video_decoder(const MediaInput& input, int threads) {
  return open_decoder(input, AVMEDIA_TYPE_VIDEO, threads);
}

std::optional<StreamDecoder> open_audio_decoder(const MediaInput& input) {
  return open_decoder(input, AVMEDIA_TYPE_AUDIO);
}

StreamShape decoder_stream_shape(const MediaInput& input, const StreamDecoder& dec) {
  AVFormatContext* fmt = input.get();
  // Also covers a default StreamDecoder, whose index is -1.
  if (!fmt || dec.stream_index < 0 || static_cast<unsigned>(dec.stream_index) >= fmt->nb_streams) return {};
  return stream_shape(fmt->streams[dec.stream_index]);
}

void seek_input(const MediaInput& input, double secs) {
  if (!input.get()) return;
  // Stream index -1 makes the target count in microseconds: 2.5 s becomes 2500000. The bounds span
  // the whole range, so a seek point on either side of the target is accepted.
  int64_t target = ff::saturating_cast<int64_t>(secs * 1000000.0);
  (void)avformat_seek_file(input.get(), -1, INT64_MIN, target, INT64_MAX, 0);
}

double frame_time_secs(const AVFrame* frame, AVRational time_base) {
  int64_t ts = frame->pts;
  if (ts == AV_NOPTS_VALUE) ts = frame->best_effort_timestamp;
  if (ts == AV_NOPTS_VALUE) return 0.0;
  if (time_base.den == 0) return 0.0;
  // A timestamp of 45000 with a time base of 1/90000 gives 0.5 s.
  return static_cast<double>(ts) * time_base.num / time_base.den;
}

}  // namespace vorn::engine
