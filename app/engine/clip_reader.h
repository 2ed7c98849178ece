#pragma once
// The decoding half shared by the raw and the encoded decode threads: open the clip, seek,
// read packets, apply the start threshold and the out point to pictures and sound, and
// send the sound on. What happens to each picture is the caller's.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bounded_queue.h"
#include "core/error.h"
#include "engine/audio_convert.h"
#include "engine/media_input.h"
#include "engine/nv12.h"

namespace vorn::engine {

// Pictures earlier than this many seconds before the start are dropped.
constexpr double kStartMarginSecs = 0.5;
// The playouts end a clip by counting frames from its start: frame (out - start) x rate is
// the last, and the second frame is the first they test. So the picture that reaches the
// out point is still delivered, and so are the first two, whatever the out point says.
constexpr uint64_t kPicturesBeforeOutPoint = 2;
// Sound read ahead of the pictures waits in the reader, up to this much; only past it is
// the oldest dropped. A file muxed with its sound far ahead (or with no picture for a
// while) must never stop the reader on a full sound queue: the playout drains sound only
// as its pictures arrive.
constexpr double kHeldSoundSecs = 20.0;

enum class Flow { Continue, Stop };
enum class ReadEnd { EndOfInput, OutPoint, Stopped };

struct PictureInfo {
  double time_secs = 0.0;
  double decode_ms = 0.0;  // spent obtaining the frame from the decoder
};

// A picture that passed the thresholds. An error ends the read.
using PictureHandler = std::function<Result<Flow>(const AVFrame* frame, const PictureInfo& info)>;

class ClipReader {
 public:
  // `label` names the thread in the log lines ("NV12", "encoded"); the video decoder runs on
  // `decoder_threads` threads. With more than one, the first picture comes from a decoder of
  // one thread: a frame-threaded decoder holds it back until each of its threads has a
  // packet, and those threads go on decoding while the first picture is encoded. The
  // frame-threaded decoder takes over once that picture has been handed over, from the
  // packets read so far, and its pictures already handed over are not handed over again.
  static Result<ClipReader> open(const std::string& path, std::string_view label, int decoder_threads = 1);

  ClipReader(ClipReader&&) = default;
  ClipReader& operator=(ClipReader&&) = default;

  // Seeks to start_secs (from 0 the input is read from its top) and flushes the decoders;
  // logs `seek_line` (formatted with the start) between the video and the audio flush.
  void seek(double start_secs, std::optional<double> end_secs, std::string_view seek_line);

  // The frame interval the first picture is held for when sound starts before it (by
  // default the stream's average rate, else 30/1).
  void set_frame_rate(uint32_t num, uint32_t den);

  // Reads until the end of the input, the out point, or a Stop from the handler. The out
  // point ends the read at the first picture after the one that reached it (and after the
  // first two pictures); sound at or after it is dropped. Sound never blocks the read: it
  // goes out as the queue takes it. When sound starts whole frame intervals before the
  // first picture, that picture is handed over once per interval, so the two start in step
  // with no sample lost. A file without sound closes `audio` at once.
  Result<ReadEnd> read(Sender<AudioChunk>& audio, const PictureHandler& on_picture);

  // Takes the pictures the video decoder still holds at the end of the input; the start
  // threshold and the out point still apply (a B-frame source keeps frames back).
  Result<ReadEnd> drain_video(const PictureHandler& on_picture);

  // Hands over the sound still held, waiting for room: call it once the pictures' queue is
  // closed (a playout ends with its pictures and then lets the sound go).
  void finish_sound();

  const StreamDecoder& video() const { return video_; }
  AVRational video_avg_frame_rate() const;
  Nv12Scaler& scaler() { return scaler_; }

 private:
  ClipReader() = default;
  enum class Take { Skip, Use, OutPoint };
  Take judge(double t) const;
  Take judge_picture(double t);
  Result<ReadEnd> receive_pictures(const PictureHandler& on_picture);
  Result<ReadEnd> take_steady_decoder(const PictureHandler& on_picture);
  void read_sound_ahead();
  Result<Flow> hand_over(const AVFrame* frame, const PictureInfo& info, const PictureHandler& on_picture);
  void receive_sound();
  void hold_sound(double t, AudioChunk chunk);
  void offer_held_sound();

  struct HeldSound {
    double time_secs;
    AudioChunk samples;
  };

  // Members are released in reverse order: resampler, scaler, audio and video decoders,
  // then the input.
  MediaInput input_;
  StreamDecoder video_;
  std::optional<StreamDecoder> audio_;
  Nv12Scaler scaler_;
  AudioFrameConverter audio_conv_;
  ff::PacketPtr packet_;
  ff::FramePtr frame_;
  ff::FramePtr sound_frame_;  // apart: sound is read ahead while a picture waits in frame_
  double start_secs_ = 0.0;
  std::optional<double> end_secs_;
  uint64_t pictures_taken_ = 0;
  bool out_point_reached_ = false;
  double frame_interval_secs_ = 1.0 / 30.0;
  // The start on one decoder thread: the threads of the decoder that takes over, whether
  // video_ is still the starting decoder, the video packets it was given since the seek, and
  // the pictures it put out (the first ones the decoder taking over puts out again).
  int steady_threads_ = 1;
  bool starting_ = false;
  std::vector<ff::PacketPtr> start_packets_;
  std::vector<ff::PacketPtr> read_ahead_;  // read beyond the first picture, given to no decoder yet
  uint64_t start_pictures_ = 0;
  uint64_t pictures_to_drop_ = 0;
  // Sound not yet taken by the queue, oldest first; the queue is the read's.
  Sender<AudioChunk>* sound_out_ = nullptr;
  std::deque<HeldSound> held_sound_;
  size_t held_floats_ = 0;
  std::optional<double> first_sound_secs_;  // before the first picture only
  bool picture_out_ = false;
  bool sound_gone_ = false;
};

}  // namespace vorn::engine
