#pragma once
// How the rest of the program reaches the three outputs: the control messages, the
// handle that carries an output's command queue and shared cells, and the small send
// operations of the playback commands, remote control and the settings update.
//
// A send waits only for room in the queue (8 messages), never for the playout. A send to
// an output whose task has ended is dropped silently. Every cell and map below is a short
// blocking lock, held for one read, store, insert or removal and never across a wait.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/bounded_queue.h"
#include "core/locked.h"
#include "core/turn_order.h"
#include "core/runtime.h"
#include "engine/frame_rate.h"
#include "engine/preview.h"
#include "kvq/lib.h"
#include "outputs/one_of.h"

namespace vorn::outputs {

// Every output's command queue holds this many messages.
inline constexpr size_t kCommandQueueCapacity = 8;

// What to play.
struct PlayRequest {
  std::optional<double> end_secs;  // out point, seconds from the start of the file; none: to the end
  std::string path;                // the file to play
  std::string id;                  // media id, reported back in "kvq-clip-ended" / "ndi-clip-ended"
  double start_secs = 0.0;         // where playback starts
  double in_secs = 0.0;            // in point: a looping clip restarts here
  // The clip's frame rate when the library knows it. A rate with a zero part counts as
  // absent: the output probes the file.
  std::optional<engine::FrameRate> frame_rate;
  bool audio_only = false;    // the item is an audio item
  bool loop_enabled = false;  // restart at in_secs when the clip ends

  bool operator==(const PlayRequest&) const = default;
};

// An audio clip to mix on the kvq audio output.
struct MixRequest {
  std::optional<double> end_secs;
  std::string path;
  std::string id;
  double start_secs = 0.0;
  double in_secs = 0.0;
  bool loop_enabled = false;

  bool operator==(const MixRequest&) const = default;
};

// New encoding settings for the kvq video output; its sender is rebuilt with them.
struct KvqReconfig {
  uint32_t bitrate_kbps = 0;
  uint32_t gop_size = 0;
  kvq::Codec codec = kvq::Codec::Raw;
  uint8_t fec_n = 0;

  bool operator==(const KvqReconfig&) const = default;
};

namespace kvq_command {
struct Play {  // several queued Plays collapse to the newest
  PlayRequest request;
};
struct Mix {  // start (or restart) an audio clip in the mix
  MixRequest request;
};
struct StopMix {  // remove one clip from the mix
  std::string id;
};
struct SetEnd {  // move the out point of the running clip; none removes it
  std::optional<double> end_secs;
};
struct Pause {};        // the video output holds its last picture; the audio output ends its sound
struct Stop {};         // the running clip and any mixed clips
struct Reconfigure {};  // apply the handle's pending KvqReconfig
}  // namespace kvq_command

// A control message of a kvq output task:
//   send_kvq_command(h, KvqCommand::Stop{});  if (auto* p = cmd.get_if<KvqCommand::Play>()) ...
struct KvqCommand : OneOf<kvq_command::Play, kvq_command::Mix, kvq_command::StopMix, kvq_command::SetEnd,
                          kvq_command::Pause, kvq_command::Stop, kvq_command::Reconfigure> {
  using Play = kvq_command::Play;
  using Mix = kvq_command::Mix;
  using StopMix = kvq_command::StopMix;
  using SetEnd = kvq_command::SetEnd;
  using Pause = kvq_command::Pause;
  using Stop = kvq_command::Stop;
  using Reconfigure = kvq_command::Reconfigure;
  using OneOf::OneOf;
};

namespace ndi_command {
struct Play {
  PlayRequest request;
};
struct SetEnd {
  std::optional<double> end_secs;
};
struct Pause {};
struct Stop {};
}  // namespace ndi_command

// A control message of the NDI output task.
struct NdiCommand : OneOf<ndi_command::Play, ndi_command::SetEnd, ndi_command::Pause, ndi_command::Stop> {
  using Play = ndi_command::Play;
  using SetEnd = ndi_command::SetEnd;
  using Pause = ndi_command::Pause;
  using Stop = ndi_command::Stop;
  using OneOf::OneOf;
};

// Media id -> loop flag set by the operator while a clip runs; wins over a request's
// loop_enabled when the clip ends.
using LoopOverrides = Locked<std::map<std::string, bool>>;
// The output's current sender. The output task replaces it on a raw fallback or a
// reconfiguration; status readers copy it out (a copy is a second reference).
using SenderCell = Locked<kvq::KvqSender>;
using ReconfigCell = Locked<std::optional<KvqReconfig>>;
using EncoderCell = Locked<std::optional<std::string>>;  // empty: raw
// How many commands that change what an output plays (Play, Mix, StopMix, Pause, Stop) have
// been sent to it. A command whose sends come after a long wait of its own (the local
// player's load) compares it with what it read in its turn: a later fire or stop acted
// meanwhile and wins.
using PlayChanges = std::atomic<uint64_t>;

// One kvq output (video or audio). Copies share the same queue, cells and map.
struct KvqOutputHandle {
  Sender<KvqCommand> commands;
  std::shared_ptr<SenderCell> sender;
  std::shared_ptr<ReconfigCell> pending_reconfig;  // filled by kvq_request_reconfigure, taken by the task
  std::shared_ptr<EncoderCell> detected_encoder;   // written by the task; read by the stream information
  engine::SharedPreviewSlot preview;               // the video output's 160 x 90 still
  std::shared_ptr<LoopOverrides> loop_overrides;
  std::shared_ptr<PlayChanges> play_changes = std::make_shared<PlayChanges>(0);
};

struct NdiOutputHandle {
  Sender<NdiCommand> commands;
  std::shared_ptr<LoopOverrides> loop_overrides;
  std::shared_ptr<PlayChanges> play_changes = std::make_shared<PlayChanges>(0);
};

// A handle with fresh cells around `sender`, and the receiving side of its queue for the
// output task.
std::pair<std::shared_ptr<KvqOutputHandle>, Receiver<KvqCommand>> new_kvq_handle(kvq::KvqSender sender);
std::pair<std::shared_ptr<NdiOutputHandle>, Receiver<NdiCommand>> new_ndi_handle();

// --- arrival order ---

// The one arrival order of the commands that act on the outputs, shared by the console
// and remote control. Such a command takes its ticket where the call arrives and awaits
// its turn before the first step on the way to an output (the library lock included), so
// a fire still waiting for the library reaches the outputs before a stop pressed after it.
using OutputTicket = TurnOrder::Ticket;
OutputTicket take_output_ticket();

// --- queue sends: wait for room, drop when the task has ended ---
// g++ 12 may destroy non-trivial temporaries of a co_await expression twice: name the
// operation first, `auto send = kvq_play(h, std::move(req)); co_await std::move(send);`.

// From coroutines.
rt::Task<void> send_kvq_command(const KvqOutputHandle& h, KvqCommand cmd);
rt::Task<void> send_ndi_command(const NdiOutputHandle& h, NdiCommand cmd);
// From plain threads (blocks the thread while the queue is full).
void send_kvq_command_blocking(const KvqOutputHandle& h, KvqCommand cmd);
void send_ndi_command_blocking(const NdiOutputHandle& h, NdiCommand cmd);

// The play changes of a kvq output and the NDI output together (either may be null): equal
// readings mean neither was told to play or stop anything in between.
uint64_t play_changes_of(const KvqOutputHandle* kvq, const NdiOutputHandle* ndi);

// --- the operations ---

// Removes the id's override so the new request's flag counts; no id, no effect.
void loop_override_remove(LoopOverrides& overrides, const std::string& id);
// Inserts or replaces the id's entry; sends nothing.
void kvq_set_loop_override(LoopOverrides& overrides, const std::string& id, bool loop);

rt::Task<void> kvq_play(const KvqOutputHandle& h, PlayRequest request);
rt::Task<void> kvq_mix(const KvqOutputHandle& h, MixRequest request);
rt::Task<void> kvq_stop_mix(const KvqOutputHandle& h, std::string id);
rt::Task<void> kvq_set_end(const KvqOutputHandle& h, std::optional<double> end_secs);
rt::Task<void> kvq_pause(const KvqOutputHandle& h);
rt::Task<void> kvq_stop(const KvqOutputHandle& h);
// Video handle only: stores the reconfiguration (replacing one still pending), then sends
// Reconfigure.
rt::Task<void> kvq_request_reconfigure(const KvqOutputHandle& h, KvqReconfig reconfig);

rt::Task<void> ndi_play(const NdiOutputHandle& h, PlayRequest request);
rt::Task<void> ndi_set_end(const NdiOutputHandle& h, std::optional<double> end_secs);
rt::Task<void> ndi_pause(const NdiOutputHandle& h);
rt::Task<void> ndi_stop(const NdiOutputHandle& h);

}  // namespace vorn::outputs
