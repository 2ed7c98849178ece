#include "engine/clip_reader.h"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "core/log.h"
#include "engine/stopwatch.h"

namespace vorn::engine {

namespace {
// The video packets the starting decoder may take before it has put out a picture.
constexpr size_t kMaxStartPackets = 32;
// The packets read past the first picture for the sound muxed beside it.
constexpr size_t kMaxSoundAheadPackets = 8;
}  // namespace

Result<ClipReader> ClipReader::open(const std::string& path, std::string_view label, int decoder_threads) {
  auto log = log::get("vorn_ziru::av");
  auto input = open_media_input(path, StreamProbe::to_play);
  if (!input) return std::move(input).error();
  log->info("[av] {} container opened: path={}", label, path);

  ClipReader r;
  r.input_ = std::move(*input);
  r.steady_threads_ = decoder_threads;
  r.starting_ = decoder_threads > 1;
  auto video = open_video_decoder(r.input_, r.starting_ ? 1 : decoder_threads);
  if (!video) return Error(fmt::format("no video stream in {}", path));
  r.video_ = std::move(*video);
  r.scaler_.stream = decoder_stream_shape(r.input_, r.video_);
  log->info("[av] {} video decoder opened: path={}", label, path);

  const AVRational avg = r.video_avg_frame_rate();
  if (avg.num > 0 && avg.den > 0) r.set_frame_rate(static_cast<uint32_t>(avg.num), static_cast<uint32_t>(avg.den));

  r.audio_ = open_audio_decoder(r.input_);
  if (r.audio_) {
    // The opened decoder's own output format: a file opened without analysis has none in
    // its stream parameters.
    const AVCodecContext* dec = r.audio_->ctx.get();
    r.audio_conv_ = make_audio_converter(dec->sample_rate, dec->sample_fmt, dec->ch_layout.nb_channels);
  }
  return ff::capture<ClipReader>([&]() -> ClipReader {
    r.packet_ = ff::alloc_packet();
    r.frame_ = ff::alloc_frame();
    r.sound_frame_ = ff::alloc_frame();
    return std::move(r);
  });
}

void ClipReader::seek(double start_secs, std::optional<double> end_secs, std::string_view seek_line) {
  start_secs_ = start_secs;
  end_secs_ = end_secs;
  pictures_taken_ = 0;
  out_point_reached_ = false;
  held_sound_.clear();
  held_floats_ = 0;
  first_sound_secs_.reset();
  picture_out_ = false;
  start_packets_.clear();
  read_ahead_.clear();
  start_pictures_ = 0;
  pictures_to_drop_ = 0;
  // From the top the input is read as it lies: a seek to 0 lands on the first picture's
  // keyframe and puts every stream there, losing the sound muxed before it.
  if (start_secs > 0.0) seek_input(input_, start_secs);
  avcodec_flush_buffers(video_.ctx.get());
  log::get("vorn_ziru::av")->info(fmt::runtime(seek_line), start_secs);
  if (audio_) avcodec_flush_buffers(audio_->ctx.get());
}

void ClipReader::set_frame_rate(uint32_t num, uint32_t den) {
  if (num > 0 && den > 0) frame_interval_secs_ = static_cast<double>(den) / num;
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
    if (pictures_to_drop_ > 0) {
      --pictures_to_drop_;
      av_frame_unref(frame_.get());
      continue;
    }
    if (starting_) ++start_pictures_;
    PictureInfo info{frame_time_secs(frame_.get(), video_.time_base), ms_since(t0)};
    Take take = judge_picture(info.time_secs);
    if (take == Take::OutPoint) {
      av_frame_unref(frame_.get());
      return ReadEnd::OutPoint;
    }
    if (take == Take::Use) {
      if (starting_) read_sound_ahead();
      auto flow = hand_over(frame_.get(), info, on_picture);
      av_frame_unref(frame_.get());
      if (!flow) return std::move(flow).error();
      if (*flow == Flow::Stop) return ReadEnd::Stopped;
    } else {
      av_frame_unref(frame_.get());
    }
    // The starting decoder's part ends with its first picture, used or not: a start far
    // from its keyframe decodes many pictures before the first it uses, and those go
    // faster on the decoder's threads.
    if (starting_) return take_steady_decoder(on_picture);
  }
}

Result<ReadEnd> ClipReader::take_steady_decoder(const PictureHandler& on_picture) {
  starting_ = false;
  std::vector<ff::PacketPtr> packets = std::move(start_packets_);
  start_packets_.clear();
  std::vector<ff::PacketPtr> ahead = std::move(read_ahead_);
  read_ahead_.clear();
  if (auto steady = open_video_decoder(input_, steady_threads_)) {
    video_.ctx = std::move(steady->ctx);
    pictures_to_drop_ = start_pictures_;
  } else {
    packets.clear();  // the clip goes on as it started, on one thread
  }
  for (auto* list : {&packets, &ahead}) {
    for (const ff::PacketPtr& p : *list) {
      if (avcodec_send_packet(video_.ctx.get(), p.get()) < 0) continue;
      auto end = receive_pictures(on_picture);
      if (!end || *end != ReadEnd::EndOfInput) return end;
    }
  }
  return ReadEnd::EndOfInput;
}

void ClipReader::read_sound_ahead() {
  for (size_t n = 0; n < kMaxSoundAheadPackets; ++n) {
    if (av_read_frame(input_.get(), packet_.get()) < 0) return;
    const int index = packet_->stream_index;
    if (index == video_.stream_index) {
      read_ahead_.push_back(ff::alloc_packet());
      av_packet_move_ref(read_ahead_.back().get(), packet_.get());
      return;
    }
    if (audio_ && index == audio_->stream_index) {
      const int sent = avcodec_send_packet(audio_->ctx.get(), packet_.get());
      av_packet_unref(packet_.get());
      if (sent >= 0) receive_sound();
    } else {
      av_packet_unref(packet_.get());
    }
  }
}

Result<Flow> ClipReader::hand_over(const AVFrame* frame, const PictureInfo& info, const PictureHandler& on_picture) {
  offer_held_sound();
  uint64_t copies = 1;
  if (!picture_out_) {
    picture_out_ = true;
    // The first picture stands from the first sound on, as a constant-rate source would
    // show it; the sound then plays whole and in step.
    if (first_sound_secs_ && info.time_secs > *first_sound_secs_) {
      const double lead = std::floor((info.time_secs - *first_sound_secs_) / frame_interval_secs_ + 1e-6);
      copies += static_cast<uint64_t>(std::min(lead, kHeldSoundSecs / frame_interval_secs_));
    }
    first_sound_secs_.reset();
  }
  for (uint64_t i = 0; i < copies; ++i) {
    if (i > 0) offer_held_sound();
    auto flow = on_picture(frame, info);
    if (!flow || *flow == Flow::Stop) return flow;
  }
  return Flow::Continue;
}

void ClipReader::hold_sound(double t, AudioChunk chunk) {
  static constexpr size_t kBudget = static_cast<size_t>(kHeldSoundSecs * 96'000);
  if (!picture_out_ && !first_sound_secs_) first_sound_secs_ = t;
  held_floats_ += chunk.size();
  held_sound_.push_back(HeldSound{t, std::move(chunk)});
  while (held_floats_ > kBudget && held_sound_.size() > 1) {
    held_floats_ -= held_sound_.front().samples.size();
    held_sound_.pop_front();
    if (first_sound_secs_) first_sound_secs_ = held_sound_.front().time_secs;
  }
}

void ClipReader::offer_held_sound() {
  while (!held_sound_.empty() && sound_out_) {
    SendStatus st = sound_out_->try_send(std::move(held_sound_.front().samples));
    if (st == SendStatus::Full) return;
    if (st == SendStatus::Closed) {
      // The playout is gone: nothing more is decoded for it.
      sound_gone_ = true;
      held_sound_.clear();
      held_floats_ = 0;
      return;
    }
    held_floats_ -= held_sound_.front().samples.size();
    held_sound_.pop_front();
  }
}

void ClipReader::finish_sound() {
  while (!held_sound_.empty() && sound_out_ && !sound_gone_) {
    if (!sound_out_->send(std::move(held_sound_.front().samples))) sound_gone_ = true;
    held_sound_.pop_front();
  }
  held_sound_.clear();
  held_floats_ = 0;
}

void ClipReader::receive_sound() {
  AVFrame* frame = sound_frame_.get();
  while (avcodec_receive_frame(audio_->ctx.get(), frame) >= 0) {
    const double t = frame_time_secs(frame, audio_->time_base);
    if (!sound_gone_ && judge(t) == Take::Use) {
      auto chunk = resample_audio_frame(audio_conv_, frame);
      if (chunk && !chunk->empty()) hold_sound(t, std::move(*chunk));
    }
    av_frame_unref(frame);
  }
  offer_held_sound();
}

Result<ReadEnd> ClipReader::read(Sender<AudioChunk>& audio, const PictureHandler& on_picture) {
  // Without sound the queue closes at once: the playout waits for a first sound chunk
  // before its clock starts, and would wait its whole pre-roll for one that never comes.
  if (!audio_) audio = Sender<AudioChunk>{};
  sound_out_ = &audio;
  for (;;) {
    if (av_read_frame(input_.get(), packet_.get()) < 0) return ReadEnd::EndOfInput;
    const int index = packet_->stream_index;
    if (index == video_.stream_index) {
      const int sent = avcodec_send_packet(video_.ctx.get(), packet_.get());
      if (sent >= 0 && starting_) {
        start_packets_.push_back(ff::alloc_packet());
        av_packet_move_ref(start_packets_.back().get(), packet_.get());
      }
      av_packet_unref(packet_.get());
      if (sent < 0) continue;
      // A stream that gives no picture for many packets is not held in memory for it.
      auto end = starting_ && start_packets_.size() > kMaxStartPackets ? take_steady_decoder(on_picture)
                                                                       : receive_pictures(on_picture);
      if (!end) return end;
      if (*end != ReadEnd::EndOfInput) return end;
    } else if (audio_ && index == audio_->stream_index) {
      int sent = avcodec_send_packet(audio_->ctx.get(), packet_.get());
      av_packet_unref(packet_.get());
      if (sent >= 0) receive_sound();
    } else {
      av_packet_unref(packet_.get());
    }
  }
}

Result<ReadEnd> ClipReader::drain_video(const PictureHandler& on_picture) {
  // The starting decoder holds the last pictures of a short input: it gives them itself.
  starting_ = false;
  (void)avcodec_send_packet(video_.ctx.get(), nullptr);
  return receive_pictures(on_picture);
}

}  // namespace vorn::engine
