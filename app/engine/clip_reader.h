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
#include <utility>
#include <vector>

#include "core/bounded_queue.h"
#include "core/error.h"
#include "engine/audio_convert.h"
#include "engine/media_input.h"
#include "engine/nv12.h"

namespace vorn::engine {

// Sound ahead of the pictures waits in the reader, up to this much; only past it is the
// oldest dropped. A file muxed with its sound far ahead (or with no picture for a while)
// must never stop the reader on a full sound queue: the playout drains sound only as its
// pictures arrive.
constexpr double kHeldSoundSecs = 20.0;
// Sound decoded this long before the start is not even converted: it can never be heard.
constexpr double kSoundPreRollSecs = 0.5;

enum class Flow { Continue, Stop };
enum class ReadEnd { EndOfInput, OutPoint, Stopped };

struct PictureInfo {
  double time_secs = 0.0;  // the source instant of the frame slot the picture fills
  double decode_ms = 0.0;  // spent obtaining the frame from the decoder
};

// A picture for the next slot of the output's frame grid. An error ends the read.
using PictureHandler = std::function<Result<Flow>(const AVFrame* frame, const PictureInfo& info)>;

// How a clip goes on once a pass has reached its end: again from `in_secs` while `again`
// says so (checked at each pass end), on the same frame grid and the same sound count.
struct LoopPlan {
  double in_secs = 0.0;
  std::function<bool()> again;
};

// Reads a clip onto an output frame grid. Every pass has one start instant: the in point
// when a picture is displayed there, else the first picture's or the first sound's time,
// whichever is earlier, moved onto the picture's own grid. Slot k of a pass shows the
// picture displayed at start + k intervals (a variable-rate source is repeated or dropped
// to fit); the pass ends at the slot before the out point, or with the last picture's
// display time. Sound is placed by its timestamps on the same start instant: what lies
// before it is cut off to the sample, a stream that starts later is led in with silence,
// and each pass is padded or cut to its pictures' length, so the sound of a loop runs on
// without a hole or an overlap.
class ClipReader {
 public:
  // How a start reaches its first picture. at_once: a start on a keyframe decodes that
  // keyframe alone (a decoder reordering B-frames would hold its picture back for the ones
  // after it), and the picture at a pass's start is handed over as soon as it is decoded.
  // Its sound goes out to the sample as far as the pictures handed over. steady: the first
  // picture, and sound past its own decoded frames, wait for the next picture, so the
  // pictures behind the first keep their pace from the start (an encoder's first units do).
  enum class FirstPicture { at_once, steady };

  // `label` names the thread in the log lines ("NV12", "encoded"); the video decoder runs on
  // `decoder_threads` threads. The first picture comes from a decoder of one thread: a
  // frame-threaded decoder holds it back until each of its threads has a packet. The decoder
  // of `decoder_threads` takes over once that picture has been handed over, from the packets
  // read so far, and its pictures already handed over are not handed over again.
  static Result<ClipReader> open(const std::string& path, std::string_view label, int decoder_threads = 1,
                                 FirstPicture first = FirstPicture::at_once);

  ClipReader(ClipReader&&) = default;
  ClipReader& operator=(ClipReader&&) = default;

  // Seeks to start_secs (from 0 the input is read from its top unless `rewind`) and flushes
  // the decoders; logs `seek_line` (formatted with the start) between the video and the
  // audio flush. A new pass begins there, on the grid where the last one ended.
  void seek(double start_secs, std::optional<double> end_secs, std::string_view seek_line, bool rewind = false);

  // The output's frame interval (by default the stream's average rate, else 30/1).
  void set_frame_rate(uint32_t num, uint32_t den);

  // Reads pass after pass until a pass ends and `loop` does not go on, or the handler stops.
  // Sound never blocks the read: it goes out as the queue takes it, never ahead of the
  // pictures handed over. A file without sound closes `audio` at once.
  Result<ReadEnd> play(Sender<AudioChunk>& audio, const PictureHandler& on_picture, const LoopPlan& loop = {});

  // Hands over the sound still held, waiting for room: call it once the pictures' queue is
  // closed (a playout ends with its pictures and then lets the sound go).
  void finish_sound();

  const StreamDecoder& video() const { return video_; }
  AVRational video_avg_frame_rate() const;
  Nv12Scaler& scaler() { return scaler_; }
  // The frame slots handed over so far, over every pass.
  uint64_t slots() const { return slot_; }
  // The video packets given to a decoder so far (a start's packets decoded again count once).
  uint64_t video_packets() const { return video_packets_; }

 private:
  ClipReader() = default;
  Result<ReadEnd> read_pass(const PictureHandler& on_picture);
  Result<ReadEnd> receive_pictures(const PictureHandler& on_picture);
  Result<ReadEnd> start_alone(const PictureHandler& on_picture);
  Result<ReadEnd> take_steady_decoder(const PictureHandler& on_picture);
  // Ends the start on one thread: the video packets it was given, and those read beyond them.
  std::pair<std::vector<ff::PacketPtr>, std::vector<ff::PacketPtr>> end_start();
  Result<ReadEnd> send_packets(const std::vector<ff::PacketPtr>& packets, const PictureHandler& on_picture);
  Result<ReadEnd> hand_over_first_slot(const PictureHandler& on_picture, double decode_ms);
  Result<ReadEnd> take_picture(AVFrame* frame, const PictureInfo& info, const PictureHandler& on_picture);
  Result<ReadEnd> fill_slots_until(double until, const PictureHandler& on_picture, double decode_ms);
  Result<ReadEnd> end_pass(bool at_out_point, const PictureHandler& on_picture);
  void begin_pass();
  void fix_start(double first_picture);
  double slot_time(uint64_t slot) const;
  int64_t sample_of_slot(uint64_t slot) const;
  double slack() const;
  void cut_sound_at(int64_t sample);
  void read_sound_ahead();
  void drain_sound();
  void receive_sound();
  void place_sound(double t, AudioChunk chunk);
  void pad_sound_to(int64_t sample);
  void offer_held_sound(bool all = false);
  void lose_sound();

  struct HeldSound {
    int64_t sample;  // where its first sample goes on the output's count
    AudioChunk samples;
  };
  struct UnplacedSound {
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
  ff::FramePtr shown_;        // the picture displayed at the next slot's instant, once there is one
  double start_secs_ = 0.0;
  std::optional<double> end_secs_;
  double frame_interval_secs_ = 1.0 / 30.0;
  double audio_start_secs_ = 0.0;  // the sound stream's own start, when the file tells it
  bool audio_start_known_ = false;
  // The pass: its start instant once known, its first slot, the time the last picture seen
  // is displayed until.
  std::optional<double> pass_start_;
  uint64_t pass_slot0_ = 0;
  uint64_t slot_ = 0;  // the next slot to fill
  double shown_pts_ = 0.0;
  double shown_until_ = 0.0;
  // The start on one decoder thread: the threads of the decoder that takes over, whether
  // video_ is still the starting decoder, the video packets it was given since the seek, and
  // the pictures it put out (the first ones the decoder taking over puts out again).
  int steady_threads_ = 1;
  bool at_once_ = true;
  bool starting_ = false;
  std::vector<ff::PacketPtr> start_packets_;
  std::vector<ff::PacketPtr> read_ahead_;  // read beyond the first picture, given to no decoder yet
  uint64_t start_pictures_ = 0;
  uint64_t pictures_to_drop_ = 0;
  // After a keyframe decoded alone: the taking-over decoder's pictures up to its time.
  std::optional<double> drop_through_secs_;
  uint64_t video_packets_ = 0;
  // Sound: decoded before its pass's start instant is known; placed and not yet taken by
  // the queue, oldest first; the count placed so far (samples per channel). The queue is
  // the read's.
  Sender<AudioChunk>* sound_out_ = nullptr;
  std::deque<UnplacedSound> unplaced_;
  size_t unplaced_floats_ = 0;
  std::deque<HeldSound> held_sound_;
  size_t held_floats_ = 0;
  int64_t sound_end_ = 0;
  bool pass_sound_placed_ = false;
  bool sound_gone_ = false;
};

}  // namespace vorn::engine
