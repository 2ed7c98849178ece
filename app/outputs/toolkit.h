#pragma once
// What the kvq and NDI outputs and their playouts decide alike: how long a failing loop
// waits before it restarts, whether a clip loops, its volume, how queued Plays collapse,
// and the console events a playout sends.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/bounded_queue.h"
#include "engine/frame_rate.h"
#include "model/app_state.h"
#include "outputs/handles.h"
#include "shell/shell.h"

namespace vorn::outputs {

// The request as one run of it plays; a looping clip runs again from its in point.
struct ClipRun {
  std::string path;
  std::string id;
  std::optional<double> end_secs;
  double start_secs = 0.0;  // where this run starts: start_secs at first, in_secs on a loop
  std::optional<engine::FrameRate> frame_rate;  // none: probe the file (both parts are >= 1)
  // A looping clip goes round inside its decode, from `in_secs`, while `loop_again` says
  // so; unset: the run ends with its pictures.
  double in_secs = 0.0;
  std::function<bool()> loop_again = {};
};

// The frame rate of a request, a rate with a zero part counting as absent.
std::optional<engine::FrameRate> request_frame_rate(const PlayRequest& r);

// The out point as a frame count after the first frame: (end - start) x rate, rounded half
// away from zero; negative gives 0, too large the maximum.
uint64_t out_point_frames(double end_secs, double start_secs, engine::FrameRate rate);

// The ways a playout's run ends that mean the same on every output; each output's outcome
// adds its own (how it ends at the clip's end, what a pause holds).
namespace outcome {
struct Stopped {};  // a Stop (on the kvq output a Reconfigure too) or a closed queue reached the playout
struct Play {       // a Play for another clip; the run's decoders and children are gone
  PlayRequest request;
};
struct Error {  // logged by the output as "[KVQ] error for '{path}': {message}" ("[NDI] ...")
  std::string message;
  // The clip's file could not be read (gone, cut short, unreadable while it played): why, in
  // the operator's words. The clip ends, and the operator is told.
  std::optional<std::string> unplayable = std::nullopt;
};
}  // namespace outcome

// The wait before each restart of a looping clip whose runs keep failing or producing
// nothing (a vanished file, a missing ffmpeg), which would otherwise be run and logged
// many times a second: 35 ms, doubling with each such restart in a row, up to 2 s. A run
// that goes well makes the next restart immediate again.
class RestartBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{35};
  static constexpr std::chrono::milliseconds kMax{2000};

  // The wait of the `n`th restart in a row, counted from 0.
  static std::chrono::milliseconds wait_of(uint64_t n);

  // The wait before this restart; the next one waits longer.
  std::chrono::milliseconds next() { return wait_of(in_a_row_++); }
  // A run went well.
  void reset() { in_a_row_ = 0; }

 private:
  uint64_t in_a_row_ = 0;
};

// Whether the clip loops when it ends: the operator's override set while it ran, else
// `requested` (also without a map).
bool loops(const std::shared_ptr<LoopOverrides>& overrides, const std::string& id, bool requested);

// The clip's volume as the outputs use it: its entry as f32, 1.0 without one (or without a map).
float clip_volume(const std::shared_ptr<ClipVolumes>& volumes, const std::string& id);
// Scales every sample by `gain`; exactly 1.0 leaves them as they are.
void apply_volume(std::span<float> samples, float gain);
// The largest signed value, from 0.0; NaN samples are skipped.
float chunk_level(std::span<const float> samples);

// f64 -> u64 the saturating way: NaN and negative give 0, too large the largest value.
uint64_t saturate_u64(double v);

// Takes the Plays at the front of the queue (`first`, when given, is one already taken),
// the newest into `newest`. Returns the first other command, taken out of the queue (what
// it means is the caller's), or none when the queue has nothing more.
template <class Command>
std::optional<Command> take_queued_plays(Receiver<Command>& commands, std::optional<PlayRequest>& newest,
                                         std::optional<Command> first = std::nullopt) {
  for (;;) {
    std::optional<Command> cmd = first ? std::exchange(first, std::nullopt) : commands.try_recv();
    if (!cmd) return std::nullopt;
    if (auto* p = cmd->template get_if<typename Command::Play>()) {
      newest = std::move(p->request);
      continue;
    }
    return cmd;
  }
}

// The level events carry one number; a clip's end carries its media id.
void emit_level(shell::Shell* app, std::string_view event, float level);
void emit_clip_ended(shell::Shell* app, std::string_view event, const std::string& id);
// A file as a playout found it when it opened it: whether it changed since.
struct FileIdentity {
  uint64_t device = 0, inode = 0;
  int64_t size = 0, mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> identify_file(const std::string& path);

// Why a clip's file failed it, judged when a run of the clip ends before its out point (its
// end of stream, a decoder that gave up): none when the file is as it was (a run that simply
// ended) or is gone but was read to the end (an open file stays readable). A file cut short
// or changed into one that cannot play, or one that could not be opened for a run that
// produced nothing, gives the reason. One stat, and a probe only for a changed file.
std::optional<std::string> file_failure(const std::string& path, const std::optional<FileIdentity>& at_start,
                                        bool produced_nothing);

// The operator's notice for a clip whose file failed while it played: "Cannot play {path}:
// {why}", as when such a file is added or fired.
void tell_unplayable(shell::Shell* app, std::string_view path, const std::string& why);

}  // namespace vorn::outputs
