#include "engine/clip_reader.h"

#include <chrono>

#include <fmt/format.h>

#include "core/log.h"

namespace vorn::engine {
namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

Result<ClipReader> ClipReader::open(const std::string& path, std::string_view label) {
  auto log = log::get("vorn_ziru::av");
  auto input = open_media_input(path);
  if (!input) return std::move(input).error();
  log->info("[av] {} container opened: path={}", label, path);

  ClipReader r;
  r.input_ = std::move(*input);
  auto video = open_video_decoder(r.input_);
  if (!video) return Error(fmt::format("no video stream in {}", path));
  r.video_ = std::move(*video);
  log->info("[av] {} video decoder opened: path={}", label, path);

  r.audio_ = open_audio_decoder(r.input_);
  if (r.audio_) {
    const AVCodecParameters* par = r.input_.get()->streams[r.audio_->stream_index]->codecpar;
    r.audio_conv_ = make_audio_converter(par->sample_rate, par->format, par->ch_layout.nb_channels);
  }
  return ff::capture<ClipReader>([&]() -> ClipReader {
    r.packet_ = ff::alloc_packet();
    r.frame_ = ff::alloc_frame();
    return std::move(r);
  });
}

void ClipReader::seek(double start_secs, std::optional<double> end_secs, std::string_view seek_line) {
  start_secs_ = start_secs;
  end_secs_ = end_secs;
  pictures_taken_ = 0;
  out_point_reached_ = false;
  seek_input(input_, start_secs);
  avcodec_flush_buffers(video_.ctx.get());
  log::get("vorn_ziru::av")->info(fmt::runtime(seek_line), start_secs);
  if (audio_) avcodec_flush_buffers(audio_->ctx.get());
}

AVRational ClipReader::video_avg_frame_rate() const {
  return ff::stream_frame_rate(input_.get()->streams[video_.stream_index]);
}

ClipReader::Take ClipReader::judge(double t) const {
  if (t < start_secs_ - kStartMarginSecs) return Take::Skip;
  if (end_secs_ && t >= *end_secs_) return Take::OutPoint;
  return Take::Use;
}

ClipReader::Take ClipReader::judge_picture(double t) {
  Take take = judge(t);
  if (take == Take::OutPoint) {
    if (out_point_reached_ && pictures_taken_ >= kPicturesBeforeOutPoint) return Take::OutPoint;
    out_point_reached_ = true;
    take = Take::Use;
  }
  if (take == Take::Use) ++pictures_taken_;
  return take;
}

Result<ReadEnd> ClipReader::receive_pictures(const PictureHandler& on_picture) {
  for (;;) {
    auto t0 = std::chrono::steady_clock::now();
    if (avcodec_receive_frame(video_.ctx.get(), frame_.get()) < 0) return ReadEnd::EndOfInput;
    PictureInfo info{frame_time_secs(frame_.get(), video_.time_base), ms_since(t0)};
    Take take = judge_picture(info.time_secs);
    if (take == Take::OutPoint) {
      av_frame_unref(frame_.get());
      return ReadEnd::OutPoint;
    }
    if (take == Take::Skip) {
      av_frame_unref(frame_.get());
      continue;
    }
    auto flow = on_picture(frame_.get(), info);
    av_frame_unref(frame_.get());
    if (!flow) return std::move(flow).error();
    if (*flow == Flow::Stop) return ReadEnd::Stopped;
  }
}

void ClipReader::receive_sound(Sender<AudioChunk>& audio) {
  while (avcodec_receive_frame(audio_->ctx.get(), frame_.get()) >= 0) {
    Take take = judge(frame_time_secs(frame_.get(), audio_->time_base));
    if (take == Take::Use) {
      auto chunk = resample_audio_frame(audio_conv_, frame_.get());
      // A chunk the playout cannot take is dropped; the picture goes on regardless.
      if (chunk && !chunk->empty()) (void)audio.send(std::move(*chunk));
    }
    av_frame_unref(frame_.get());
  }
}

Result<ReadEnd> ClipReader::read(Sender<AudioChunk>& audio, const PictureHandler& on_picture) {
  for (;;) {
    if (av_read_frame(input_.get(), packet_.get()) < 0) return ReadEnd::EndOfInput;
    const int index = packet_->stream_index;
    if (index == video_.stream_index) {
      int sent = avcodec_send_packet(video_.ctx.get(), packet_.get());
      av_packet_unref(packet_.get());
      if (sent < 0) continue;
      auto end = receive_pictures(on_picture);
      if (!end) return end;
      if (*end != ReadEnd::EndOfInput) return end;
    } else if (audio_ && index == audio_->stream_index) {
      int sent = avcodec_send_packet(audio_->ctx.get(), packet_.get());
      av_packet_unref(packet_.get());
      if (sent >= 0) receive_sound(audio);
    } else {
      av_packet_unref(packet_.get());
    }
  }
}

Result<ReadEnd> ClipReader::drain_video(const PictureHandler& on_picture) {
  (void)avcodec_send_packet(video_.ctx.get(), nullptr);
  return receive_pictures(on_picture);
}

}  // namespace vorn::engine
