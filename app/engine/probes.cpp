#include "engine/av.h"

#include <cerrno>

#include "engine/media_input.h"

namespace vorn::engine {
namespace {

// Video packets in a row without a picture before the decoder is given up on.
constexpr int kMaxPacketsWithoutPicture = 256;

bool positive(AVRational r) { return r.num > 0 && r.den > 0; }

bool decodes_a_picture(const MediaInput& input, StreamDecoder& dec) {
  ff::PacketPtr pkt(av_packet_alloc());
  ff::FramePtr frame(av_frame_alloc());
  if (!pkt || !frame) return false;
  int unanswered = 0;
  while (unanswered < kMaxPacketsWithoutPicture && av_read_frame(input.get(), pkt.get()) >= 0) {
    if (pkt->stream_index != dec.stream_index) {
      av_packet_unref(pkt.get());
      continue;
    }
    int sent = avcodec_send_packet(dec.ctx.get(), pkt.get());
    av_packet_unref(pkt.get());
    if (sent < 0) return false;
    int got = avcodec_receive_frame(dec.ctx.get(), frame.get());
    if (got >= 0) return true;
    if (got != AVERROR(EAGAIN)) return false;
    ++unanswered;
  }
  (void)avcodec_send_packet(dec.ctx.get(), nullptr);
  return avcodec_receive_frame(dec.ctx.get(), frame.get()) >= 0;
}

}  // namespace

FrameRate choose_frame_rate(std::optional<FrameRate> given, AVRational stream_avg) {
  if (given && given->num >= 1 && given->den >= 1) return *given;
  if (positive(stream_avg)) return {static_cast<uint32_t>(stream_avg.num), static_cast<uint32_t>(stream_avg.den)};
  return {};
}

FrameRate probe_frame_rate(const std::string& path) {
  auto input = open_media_input(path);
  if (!input) return {};
  AVFormatContext* fmt = input->get();
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    AVStream* st = fmt->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    AVRational r = ff::stream_frame_rate(st);
    if (positive(r)) return {static_cast<uint32_t>(r.num), static_cast<uint32_t>(r.den)};
  }
  return {};
}

bool probe_video_decodable(const std::string& path) {
  auto input = open_media_input(path);
  if (!input) return false;
  AVFormatContext* fmt = input->get();
  bool has_video = false;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) has_video = true;
  }
  if (!has_video) return true;
  auto dec = open_video_decoder(*input);
  if (!dec) return false;
  return decodes_a_picture(*input, *dec);
}

}  // namespace vorn::engine
