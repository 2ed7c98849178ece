#include "engine/clip_reader.h"

#include <algorithm>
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
// Sound whose timestamps stray less than this from the count placed so far goes on where
// the count is: a resampler's output and a codec's frame sizes differ from the timestamps
// by a few samples, and silence or a cut for each would be heard as clicks.
constexpr double kSoundSlackSecs = 0.02;
constexpr int64_t kRate = kOutputSampleRate;
constexpr size_t kHeldSoundBudget = static_cast<size_t>(kHeldSoundSecs * 96'000);

bool has_picture(const AVFrame* f) { return f && f->buf[0] != nullptr; }
}  // namespace

Result<ClipReader> ClipReader::open(const std::string& path, std::string_view label, int decoder_threads,
                                    FirstPicture first) {
  auto log = log::get("vorn_ziru::av");
  auto input = open_media_input(path, StreamProbe::to_play);
  if (!input) return std::move(input).error();
  log->info("[av] {} container opened: path={}", label, path);

  ClipReader r;
  r.input_ = std::move(*input);
  r.steady_threads_ = std::max(decoder_threads, 1);
  r.at_once_ = first == FirstPicture::at_once;
  r.starting_ = r.at_once_ || r.steady_threads_ > 1;
  auto video = open_video_decoder(r.input_, 1);
  if (!video) return Error(fmt::format("no video stream in {}", path));
  r.video_ = std::move(*video);
  r.scaler_.stream = decoder_stream_shape(r.input_, r.video_);
  log->info("[av] {} video decoder opened: path={}", label, path);

  const AVRational avg = r.video_avg_frame_rate();
  if (avg.num > 0 && avg.den > 0) r.set_frame_rate(static_cast<uint32_t>(avg.num), static_cast<uint32_t>(avg.den));

  r.audio_ = open_audio_decoder(r.input_);
  if (r.audio_) {
    const AVStream* st = r.input_.get()->streams[r.audio_->stream_index];
    if (st->start_time != AV_NOPTS_VALUE && st->time_base.den > 0) {
      r.audio_start_secs_ = static_cast<double>(st->start_time) * st->time_base.num / st->time_base.den;
      r.audio_start_known_ = true;
    }
    // The opened decoder's own output format: a file opened without analysis has none in
    // its stream parameters.
    const AVCodecContext* dec = r.audio_->ctx.get();
    r.audio_conv_ = make_audio_converter(dec->sample_rate, dec->sample_fmt, dec->ch_layout.nb_channels);
  }
  return ff::capture<ClipReader>([&]() -> ClipReader {
    r.packet_ = ff::alloc_packet();
    r.frame_ = ff::alloc_frame();
    r.sound_frame_ = ff::alloc_frame();
    r.shown_ = ff::alloc_frame();
    return std::move(r);
  });
}

void ClipReader::seek(double start_secs, std::optional<double> end_secs, std::string_view seek_line, bool rewind) {
  start_secs_ = start_secs;
  end_secs_ = end_secs;
  unplaced_.clear();
  unplaced_floats_ = 0;
  start_packets_.clear();
  read_ahead_.clear();
  start_pictures_ = 0;
  pictures_to_drop_ = 0;
  drop_through_secs_.reset();
  begin_pass();
  // From the top the input is read as it lies: a seek to 0 lands on the first picture's
  // keyframe and puts every stream there, losing the sound muxed before it. A loop that
  // comes round has read it all already and must go back.
  if (start_secs > 0.0 || rewind) seek_input(input_, start_secs);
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

void ClipReader::begin_pass() {
  pass_start_.reset();
  pass_slot0_ = slot_;
  av_frame_unref(shown_.get());
  shown_until_ = 0.0;
  pass_sound_placed_ = false;
}

double ClipReader::slot_time(uint64_t slot) const {
  return *pass_start_ + static_cast<double>(slot - pass_slot0_) * frame_interval_secs_;
}

int64_t ClipReader::sample_of_slot(uint64_t slot) const {
  return std::llround(static_cast<double>(slot) * frame_interval_secs_ * kRate);
}

double ClipReader::slack() const { return std::min(0.001, frame_interval_secs_ / 4); }

void ClipReader::fix_start(double first_picture) {
  double start = start_secs_;
  if (!has_picture(shown_.get())) {
    // No picture at the in point: the pass starts with the first picture, or earlier with
    // the sound, by whole frame intervals so that the pictures keep their own grid.
    double earliest = first_picture;
    if (!unplaced_.empty()) earliest = std::min(earliest, unplaced_.front().time_secs);
    if (audio_ && audio_start_known_) earliest = std::min(earliest, audio_start_secs_);
    earliest = std::max(earliest, start_secs_);
    double lead = std::floor((first_picture - earliest) / frame_interval_secs_ + 1e-6);
    lead = std::clamp(lead, 0.0, std::floor(kHeldSoundSecs / frame_interval_secs_));
    start = first_picture - lead * frame_interval_secs_;
  }
  pass_start_ = start;
  // A sound stream that begins after the pass is led in with silence at once: its first
  // packets may lie in the file well behind the pictures the playout starts with.
  if (audio_ && audio_start_known_ && audio_start_secs_ > start + slack() && !sound_gone_) {
    pad_sound_to(sample_of_slot(pass_slot0_) + std::llround((audio_start_secs_ - start) * kRate));
    pass_sound_placed_ = true;
  }
  std::deque<UnplacedSound> early = std::move(unplaced_);
  unplaced_.clear();
  unplaced_floats_ = 0;
  for (auto& u : early) place_sound(u.time_secs, std::move(u.samples));
}

Result<ReadEnd> ClipReader::fill_slots_until(double until, const PictureHandler& on_picture, double decode_ms) {
  double limit = until - slack();
  if (end_secs_) limit = std::min(limit, *end_secs_ - slack());
  while (has_picture(shown_.get()) && slot_time(slot_) < limit) {
    const PictureInfo info{slot_time(slot_), decode_ms};
    auto flow = on_picture(shown_.get(), info);
    if (!flow) return std::move(flow).error();
    ++slot_;
    offer_held_sound();
    if (*flow == Flow::Stop) return ReadEnd::Stopped;
    decode_ms = 0.0;
  }
  offer_held_sound();
  return ReadEnd::EndOfInput;
}

Result<ReadEnd> ClipReader::take_picture(AVFrame* frame, const PictureInfo& info, const PictureHandler& on_picture) {
  const double p = info.time_secs;
  const double shown_for =
      ff::frame_duration(frame) > 0
          ? static_cast<double>(ff::frame_duration(frame)) * video_.time_base.num / video_.time_base.den
                          : frame_interval_secs_;
  auto show = [&] {
    av_frame_unref(shown_.get());
    av_frame_move_ref(shown_.get(), frame);
    shown_pts_ = p;
    shown_until_ = p + shown_for;
  };
  if (starting_) read_sound_ahead();
  if (!pass_start_) {
    // A decode pre-roll, or the picture displayed at the in point: held, never handed over.
    if (p <= start_secs_ + slack()) {
      show();
      return hand_over_first_slot(on_picture, info.decode_ms);
    }
    fix_start(p);
  }
  if (!has_picture(shown_.get())) {
    show();
  } else if (p < shown_pts_ - slack()) {
    // Time runs back (streams joined end to end): the picture shown stands its time, and
    // the grid goes on with this one at the next slot.
    auto filled = fill_slots_until(shown_until_, on_picture, info.decode_ms);
    if (!filled || *filled != ReadEnd::EndOfInput) {
      av_frame_unref(frame);
      return filled;
    }
    pass_start_ = p - static_cast<double>(slot_ - pass_slot0_) * frame_interval_secs_;
  }
  auto filled = fill_slots_until(p, on_picture, info.decode_ms);
  if (!filled || *filled != ReadEnd::EndOfInput) {
    av_frame_unref(frame);
    return filled;
  }
  if (end_secs_ && p >= *end_secs_ - slack()) {
    av_frame_unref(frame);
    return ReadEnd::OutPoint;
  }
  if (frame->buf[0]) show();
  return hand_over_first_slot(on_picture, info.decode_ms);
}

Result<ReadEnd> ClipReader::hand_over_first_slot(const PictureHandler& on_picture, double decode_ms) {
  // The picture displayed at a pass's very start fills its first slot whatever comes next:
  // handed over now, the first picture on air does not wait for the decode of the second.
  if (!at_once_ || slot_ != pass_slot0_ || !has_picture(shown_.get())) return ReadEnd::EndOfInput;
  if (!pass_start_) {
    if (std::abs(shown_pts_ - start_secs_) > slack() || shown_until_ <= start_secs_ + slack()) return ReadEnd::EndOfInput;
    fix_start(shown_pts_);
  }
  if (std::abs(slot_time(slot_) - shown_pts_) > slack()) return ReadEnd::EndOfInput;
  return fill_slots_until(slot_time(slot_) + 2 * slack(), on_picture, decode_ms);
}

Result<ReadEnd> ClipReader::end_pass(bool at_out_point, const PictureHandler& on_picture) {
  if (!pass_start_) {
    // Nothing after the in point: the picture displayed there, while it still is.
    if (!has_picture(shown_.get()) || shown_until_ <= start_secs_ + slack()) return ReadEnd::EndOfInput;
    fix_start(shown_until_);
  }
  double until = at_out_point ? std::numeric_limits<double>::infinity() : shown_until_;
  auto filled = fill_slots_until(until, on_picture, 0.0);
  if (!filled || *filled == ReadEnd::Stopped) return filled;
  if (audio_ && !sound_gone_) {
    const int64_t end = sample_of_slot(slot_);
    cut_sound_at(end);
    pad_sound_to(end);
  }
  av_frame_unref(shown_.get());
  return at_out_point ? ReadEnd::OutPoint : ReadEnd::EndOfInput;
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
    if (drop_through_secs_) {
      // The keyframe decoded alone comes again, with any picture displayed before it.
      const double t = frame_time_secs(frame_.get(), video_.time_base);
      if (t <= *drop_through_secs_ + slack()) {
        if (t >= *drop_through_secs_ - slack()) drop_through_secs_.reset();
        av_frame_unref(frame_.get());
        continue;
      }
      drop_through_secs_.reset();
    }
    if (starting_) ++start_pictures_;
    PictureInfo info{frame_time_secs(frame_.get(), video_.time_base), ms_since(t0)};
    auto end = take_picture(frame_.get(), info, on_picture);
    if (!end || *end != ReadEnd::EndOfInput) return end;
    // The starting decoder's part ends with its first picture, used or not: a start far
    // from its keyframe decodes many pictures before the first it uses, and those go
    // faster on the decoder's threads.
    if (starting_) return take_steady_decoder(on_picture);
  }
}

Result<ReadEnd> ClipReader::start_alone(const PictureHandler& on_picture) {
  // A decoder reordering B-frames holds the keyframe's picture back until it has decoded
  // the pictures after it. Drained after the keyframe alone, it gives that picture at once;
  // the decoder taking over decodes it again, on its own threads while the picture is handed
  // over. A field of a field pair alone would be half a picture: then the start goes on as if
  // nothing had been drained.
  const auto t0 = std::chrono::steady_clock::now();
  (void)avcodec_send_packet(video_.ctx.get(), nullptr);
  const bool got = avcodec_receive_frame(video_.ctx.get(), frame_.get()) >= 0;
  const bool whole = got && !ff::frame_is_interlaced(frame_.get());
  const PictureInfo info{whole ? frame_time_secs(frame_.get(), video_.time_base) : 0.0, ms_since(t0)};
  if (got && !whole) av_frame_unref(frame_.get());
  read_sound_ahead();
  auto [packets, ahead] = end_start();
  if (auto steady = open_video_decoder(input_, steady_threads_)) {
    video_.ctx = std::move(steady->ctx);
  } else {
    avcodec_flush_buffers(video_.ctx.get());  // it starts again from the keyframe
  }
  for (const ff::PacketPtr& p : packets) (void)avcodec_send_packet(video_.ctx.get(), p.get());
  if (whole) {
    drop_through_secs_ = info.time_secs;
    auto end = take_picture(frame_.get(), info, on_picture);
    if (!end || *end != ReadEnd::EndOfInput) return end;
  }
  auto end = receive_pictures(on_picture);
  if (!end || *end != ReadEnd::EndOfInput) return end;
  return send_packets(ahead, on_picture);
}

Result<ReadEnd> ClipReader::take_steady_decoder(const PictureHandler& on_picture) {
  auto [packets, ahead] = end_start();
  std::optional<StreamDecoder> steady;
  if (steady_threads_ > 1) steady = open_video_decoder(input_, steady_threads_);
  if (steady) {
    video_.ctx = std::move(steady->ctx);
    pictures_to_drop_ = start_pictures_;
  } else {
    packets.clear();  // the clip goes on as it started, on one thread
  }
  auto end = send_packets(packets, on_picture);
  if (!end || *end != ReadEnd::EndOfInput) return end;
  return send_packets(ahead, on_picture);
}

std::pair<std::vector<ff::PacketPtr>, std::vector<ff::PacketPtr>> ClipReader::end_start() {
  starting_ = false;
  return {std::exchange(start_packets_, {}), std::exchange(read_ahead_, {})};
}

Result<ReadEnd> ClipReader::send_packets(const std::vector<ff::PacketPtr>& packets, const PictureHandler& on_picture) {
  for (const ff::PacketPtr& p : packets) {
    if (avcodec_send_packet(video_.ctx.get(), p.get()) < 0) continue;
    auto end = receive_pictures(on_picture);
    if (!end || *end != ReadEnd::EndOfInput) return end;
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

void ClipReader::place_sound(double t, AudioChunk chunk) {
  if (sound_gone_ || chunk.empty()) return;
  if (!pass_start_) {
    unplaced_floats_ += chunk.size();
    unplaced_.push_back(UnplacedSound{t, std::move(chunk)});
    while (unplaced_floats_ > kHeldSoundBudget && unplaced_.size() > 1) {
      unplaced_floats_ -= unplaced_.front().samples.size();
      unplaced_.pop_front();
    }
    return;
  }
  int64_t at = sample_of_slot(pass_slot0_) + std::llround((t - *pass_start_) * kRate);
  const int64_t slack_samples = std::llround(kSoundSlackSecs * kRate);
  // The pass's first sound goes exactly where its timestamp says; later sound only when it
  // strays further than the slack (a hole in the stream, or an overlap).
  if (pass_sound_placed_ && std::llabs(at - sound_end_) <= slack_samples) at = sound_end_;
  // Time running back by more than a moment is a join of two streams, not an overlap.
  if (pass_sound_placed_ && at < sound_end_ - kRate) at = sound_end_;
  pass_sound_placed_ = true;
  if (at < sound_end_) {
    const size_t cut = static_cast<size_t>(sound_end_ - at) * 2;
    if (cut >= chunk.size()) return;
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(cut));
    at = sound_end_;
  }
  pad_sound_to(at);
  sound_end_ += static_cast<int64_t>(chunk.size() / 2);
  held_floats_ += chunk.size();
  held_sound_.push_back(HeldSound{at, std::move(chunk)});
}

void ClipReader::pad_sound_to(int64_t sample) {
  if (sample <= sound_end_) return;
  AudioChunk silence(static_cast<size_t>(sample - sound_end_) * 2, 0.0f);
  held_floats_ += silence.size();
  held_sound_.push_back(HeldSound{sound_end_, std::move(silence)});
  sound_end_ = sample;
}

void ClipReader::cut_sound_at(int64_t sample) {
  while (!held_sound_.empty() && held_sound_.back().sample >= sample) {
    held_floats_ -= held_sound_.back().samples.size();
    held_sound_.pop_back();
  }
  if (!held_sound_.empty()) {
    HeldSound& last = held_sound_.back();
    const size_t keep = static_cast<size_t>(sample - last.sample) * 2;
    if (keep < last.samples.size()) {
      held_floats_ -= last.samples.size() - keep;
      last.samples.resize(keep);
    }
  }
  sound_end_ = std::min(sound_end_, sample);
}

// The playout is gone: nothing more is decoded for it.
void ClipReader::lose_sound() {
  sound_gone_ = true;
  held_sound_.clear();
  held_floats_ = 0;
}

void ClipReader::offer_held_sound(bool all) {
  // Sound goes no further than the pictures handed over: the end of a pass may still cut it.
  const int64_t gate = all ? std::numeric_limits<int64_t>::max() : sample_of_slot(slot_);
  while (!held_sound_.empty() && sound_out_) {
    HeldSound& front = held_sound_.front();
    const int64_t end = front.sample + static_cast<int64_t>(front.samples.size() / 2);
    if (end > gate && held_floats_ <= kHeldSoundBudget) {
      // The part up to the gate goes: the first sound of a start needs no more pictures
      // than the first one. A steady start keeps it until the next picture, so the clock
      // that its first sound starts finds the pictures behind the first one on their way.
      if (!at_once_ || front.sample >= gate) return;
      const auto head = static_cast<std::ptrdiff_t>(gate - front.sample) * 2;
      SendStatus st = sound_out_->try_send(AudioChunk(front.samples.begin(), front.samples.begin() + head));
      if (st == SendStatus::Closed) {
        lose_sound();
      } else if (st == SendStatus::Ok) {
        front.samples.erase(front.samples.begin(), front.samples.begin() + head);
        front.sample = gate;
        held_floats_ -= static_cast<size_t>(head);
      }
      return;
    }
    const size_t n = front.samples.size();
    SendStatus st = sound_out_->try_send(std::move(front.samples));
    if (st == SendStatus::Full) return;
    if (st == SendStatus::Closed) {
      lose_sound();
      return;
    }
    held_floats_ -= n;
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
    const bool wanted = t >= start_secs_ - kSoundPreRollSecs && !(end_secs_ && t >= *end_secs_);
    if (!sound_gone_ && wanted) {
      auto chunk = resample_audio_frame(audio_conv_, frame);
      if (chunk && !chunk->empty()) place_sound(t, std::move(*chunk));
    }
    av_frame_unref(frame);
  }
  offer_held_sound();
}

void ClipReader::drain_sound() {
  if (!audio_) return;
  (void)avcodec_send_packet(audio_->ctx.get(), nullptr);
  receive_sound();
}

Result<ReadEnd> ClipReader::read_pass(const PictureHandler& on_picture) {
  for (;;) {
    if (av_read_frame(input_.get(), packet_.get()) < 0) break;
    const int index = packet_->stream_index;
    if (index == video_.stream_index) {
      const bool alone = at_once_ && starting_ && start_packets_.empty() && (packet_->flags & AV_PKT_FLAG_KEY) != 0;
      const int sent = avcodec_send_packet(video_.ctx.get(), packet_.get());
      if (sent >= 0 && starting_) {
        start_packets_.push_back(ff::alloc_packet());
        av_packet_move_ref(start_packets_.back().get(), packet_.get());
      }
      av_packet_unref(packet_.get());
      if (sent < 0) continue;
      // A stream that gives no picture for many packets is not held in memory for it.
      ++video_packets_;
      auto end = alone                                                     ? start_alone(on_picture)
                 : starting_ && start_packets_.size() > kMaxStartPackets ? take_steady_decoder(on_picture)
                                                                         : receive_pictures(on_picture);
      if (!end) return end;
      if (*end == ReadEnd::OutPoint) return end_pass(true, on_picture);
      if (*end != ReadEnd::EndOfInput) return end;
    } else if (audio_ && index == audio_->stream_index) {
      int sent = avcodec_send_packet(audio_->ctx.get(), packet_.get());
      av_packet_unref(packet_.get());
      if (sent >= 0) receive_sound();
    } else {
      av_packet_unref(packet_.get());
    }
  }
  // The end of the input: what the decoders still hold is part of the clip (a B-frame
  // source keeps pictures back, every sound codec its last frames). The starting decoder
  // of a short input gives its last pictures itself.
  starting_ = false;
  (void)avcodec_send_packet(video_.ctx.get(), nullptr);
  auto end = receive_pictures(on_picture);
  if (!end) return end;
  drain_sound();
  if (*end == ReadEnd::Stopped) return end;
  return end_pass(*end == ReadEnd::OutPoint, on_picture);
}

Result<ReadEnd> ClipReader::play(Sender<AudioChunk>& audio, const PictureHandler& on_picture, const LoopPlan& loop) {
  // Without sound the queue closes at once: the playout waits for a first sound chunk
  // before its clock starts, and would wait its whole pre-roll for one that never comes.
  if (!audio_) audio = Sender<AudioChunk>{};
  sound_out_ = &audio;
  for (;;) {
    const uint64_t first_slot = slot_;
    auto end = read_pass(on_picture);
    if (!end || *end == ReadEnd::Stopped) return end;
    // A pass that put nothing on the grid would come round for ever.
    if (slot_ == first_slot || !loop.again || !loop.again()) return end;
    seek(loop.in_secs, end_secs_, "[av] looped back to {:.3f}s", true);
  }
}

}  // namespace vorn::engine
