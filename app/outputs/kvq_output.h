#pragma once
// The two kvq outputs: each is one KvqSender driven by one dedicated thread ("kvq-video",
// "kvq-audio") that takes the commands of its handle's queue. The video output idles on
// black and silence, hands a Play to one of its playouts (raw frames, encoded access units,
// audio only) and decides from the playout's outcome whether to loop, report the end, take
// the next request, hold a paused picture or apply a new encoding.
//
// Playouts run on the output thread and read the command queue themselves while they play.
// They plug in through VideoPlayouts; the production table comes from
// default_video_playouts().
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/app_state.h"
#include "core/bounded_queue.h"
#include "engine/av.h"
#include "engine/encoder_probe.h"
#include "kvq/lib.h"
#include "outputs/handles.h"
#include "outputs/toolkit.h"
#include "shell/shell.h"

namespace vorn::outputs {

using MonoClock = std::chrono::steady_clock;

// One tick of sound: 1,600 stereo frames at 48 kHz, 33,333,333 ns.
inline constexpr size_t kChunkFloats = 3200;
inline constexpr uint64_t kChunkNs = 33'333'333;
inline constexpr std::chrono::nanoseconds kChunkPeriod{static_cast<int64_t>(kChunkNs)};

// Console events of the kvq outputs.
inline constexpr std::string_view kClipEndedEvent = "kvq-clip-ended";
inline constexpr std::string_view kAudioLevelEvent = "kvq-audio-level";
inline constexpr std::string_view kVideoAudioLevelEvent = "kvq-video-audio-level";

namespace clip_outcome {
struct Ended {  // end of the clip or its out point, with no command waiting
  engine::Nv12Frame last_frame;  // empty for audio-only and encoded plays
};
using outcome::Stopped;
using outcome::Play;  // a Play for another clip (or the same one not from 0.0)
struct Restart {  // a Play for the same path with start_secs exactly 0.0
  std::string id;
  std::optional<double> end_secs;
  double in_secs = 0.0;
  bool loop_enabled = false;
};
struct Paused {  // the picture to hold; empty when there is none
  engine::Nv12Frame frame;
};
using outcome::Error;
}  // namespace clip_outcome

// How a playout of the video output ended.
struct ClipOutcome : OneOf<clip_outcome::Ended, clip_outcome::Stopped, clip_outcome::Play, clip_outcome::Restart,
                           clip_outcome::Paused, clip_outcome::Error> {
  using Ended = clip_outcome::Ended;
  using Stopped = clip_outcome::Stopped;
  using Play = clip_outcome::Play;
  using Restart = clip_outcome::Restart;
  using Paused = clip_outcome::Paused;
  using Error = clip_outcome::Error;
  using OneOf::OneOf;
};

// What every playout of the video output borrows from the task for one run.
struct PlayoutContext {
  const kvq::KvqSender& sender;     // the current sender
  Receiver<KvqCommand>& commands;   // read by the playout while it plays
  shell::Shell* app;                // events; may be null
  const std::shared_ptr<ClipVolumes>& volumes;
  const engine::SharedPreviewSlot& preview;
  uint32_t width;
  uint32_t height;
  MonoClock::time_point time_base;  // every pts is nanoseconds since this instant
  const engine::Nv12Frame& idle_frame;
  // Called once by the raw playout when its decoder's first picture is out and the prepared
  // pictures are let go; none: nothing to do then.
  std::function<void()> on_first_picture = {};
};

// The encoding of the encoded playout.
struct EncodedStream {
  engine::EncoderCandidate encoder;
  kvq::Codec codec = kvq::Codec::H264;  // H264 or H265
  uint32_t bitrate_kbps = 0;
  uint32_t gop_size = 0;
  std::shared_ptr<engine::SpareEncoder> spare;  // the encoder opened ahead; may be null
};

struct VideoPlayouts {
  // Raw NV12 frames; `prepared` are shown first while the decoder starts (a loop restart).
  std::function<ClipOutcome(const PlayoutContext&, const ClipRun&, std::vector<engine::Nv12Frame> prepared)> raw;
  // H.264/H.265 access units, while the output has an encoder choice.
  std::function<ClipOutcome(const PlayoutContext&, const ClipRun&, const EncodedStream&)> encoded;
  // The sound of an audio item on the video stream (decoding its audio first).
  std::function<ClipOutcome(const PlayoutContext&, const ClipRun&)> audio_only;
};

// The playouts the program runs with.
VideoPlayouts default_video_playouts();

// What a playout finds in its queue before it starts anything, `first` being a command
// already taken: Plays collapse to the newest, Stop or Reconfigure gives Stopped, any other
// command ends the check and is put back at the front of the queue. A Play found gives Restart or Play (see
// outcome_of_play); nothing means the clip starts.
std::optional<ClipOutcome> check_queue_before_start(Receiver<KvqCommand>& commands, std::string_view path,
                                                    std::optional<KvqCommand> first = std::nullopt);
// A Play that reached a running clip: Restart when it names the same path and starts at
// exactly 0.0, else Play with the request.
ClipOutcome outcome_of_play(PlayRequest request, std::string_view current_path);

// One black NV12 frame of the output size.
engine::Nv12Frame black_nv12_frame(uint32_t width, uint32_t height);
// Nanoseconds from `base` to now, 0 if the clock reads earlier.
uint64_t ns_since(MonoClock::time_point base);
// Gives the free pages of every allocator arena back to the system, on the blocking pool and
// at most once a second (a request within the second is done at its end): pictures pass
// through the arenas of many threads (decoder, frame grab, sender) and their freed pages
// would otherwise stay resident, growing over a show.
void release_freed_memory();

// --- creation ---

// Makes a KvqSender; the program's one is KvqSender::create.
using KvqSenderFactory = std::function<kvq::Result<kvq::KvqSender>(const kvq::KvqSenderConfig&)>;
// Replaces the process-wide factory (test hosts only); an empty one restores the default.
void set_kvq_sender_factory(KvqSenderFactory factory);

struct KvqOutputSpec {
  std::string name;
  uint32_t width = 1920;
  uint32_t height = 1080;
  bool compress = false;
  bool audio_only = false;
  kvq::Codec codec = kvq::Codec::Raw;
  uint32_t bitrate_kbps = 0;
  uint32_t gop_size = 0;
  uint8_t fec_n = 1;
};

// What tests put in place of the real parts; an empty member takes the program's own.
struct KvqOutputSeams {
  KvqSenderFactory make_sender;
  engine::ProbeFn probe;
  std::optional<VideoPlayouts> playouts;
};

// Creates one kvq output: the sender (its size made sane first), the handle with its
// cells and queue, the notice forwarder and the output thread. A sender that cannot be
// created is fatal: panic "failed to create KVQ sender: KvqError(...)".
std::shared_ptr<KvqOutputHandle> create_kvq_sender(const KvqOutputSpec& spec, shell::Shell* app,
                                                   std::shared_ptr<ClipVolumes> volumes,
                                                   const KvqOutputSeams& seams = {});

// Every 300 ms (first tick at once): takes the notices of the sender in the cell and emits
// each as "vorn-notify" from "OBS", severity "info". Runs for the life of the program.
rt::Task<void> kvq_notice_forward_task(std::shared_ptr<SenderCell> cell, shell::Shell* app);

}  // namespace vorn::outputs
