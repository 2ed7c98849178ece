#pragma once
// The NDI output: one source named after the announce name, owned by one dedicated
// thread ("ndi-out") for the life of the program. Idle it sends black and silence; it plays
// one clip at a time (video through two ffmpeg children, audio-only over black), loops,
// holds a paused picture and emits "ndi-clip-ended" and the level events. A missing
// runtime or a sender that cannot be made ends only this output.
//
// When the output does not run, ndi_drain_task empties its queue so NDI sends never wait
// long and never fail.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/app_state.h"
#include "core/bounded_queue.h"
#include "core/runtime.h"
#include "outputs/handles.h"
#include "outputs/ndi_runtime.h"
#include "outputs/toolkit.h"
#include "shell/shell.h"

namespace vorn::outputs {

// Console events of the NDI output.
inline constexpr std::string_view kNdiClipEndedEvent = "ndi-clip-ended";
inline constexpr std::string_view kNdiAudioLevelEvent = "ndi-audio-level";
inline constexpr std::string_view kNdiAudioClipLevelEvent = "ndi-audio-clip-level";

namespace ndi_outcome {
struct Ended {};    // the end of the stream or the out point
using outcome::Stopped;
using outcome::Play;
struct Paused {  // the last picture (width x height x 4 BGRA bytes), empty for audio-only
  std::vector<uint8_t> picture;
};
using outcome::Error;
}  // namespace ndi_outcome

// How a playout of the NDI output ended.
struct NdiClipOutcome : OneOf<ndi_outcome::Ended, ndi_outcome::Stopped, ndi_outcome::Play, ndi_outcome::Paused,
                              ndi_outcome::Error> {
  using Ended = ndi_outcome::Ended;
  using Stopped = ndi_outcome::Stopped;
  using Play = ndi_outcome::Play;
  using Paused = ndi_outcome::Paused;
  using Error = ndi_outcome::Error;
  using OneOf::OneOf;
};

// What a playout borrows from the task for one run.
struct NdiPlayoutContext {
  const NdiSender& sender;
  Receiver<NdiCommand>& commands;  // read by the playout alone while it plays
  shell::Shell* app;               // events; may be null
  const std::shared_ptr<ClipVolumes>& volumes;
  uint32_t width;
  uint32_t height;
  const NdiVideoFrame& black;
  // Set by the playout when it sent a clip picture (video) or a sound chunk (audio-only):
  // a loop that produces nothing is restarted later and later.
  bool& produced;
  // Whether the clip loops now, and where its next run starts: a video clip runs on into
  // its next run itself, so the joint has neither a pause nor a hole in the sound.
  std::function<bool()> loops = {};
  double in_secs = 0.0;
};

// The video clip playout and the audio-only playout.
NdiClipOutcome ndi_play_clip(const NdiPlayoutContext& ctx, ClipRun run);
NdiClipOutcome ndi_play_audio_clip(const NdiPlayoutContext& ctx, ClipRun run);

struct NdiOutputInputs {
  std::string announce_name;
  uint32_t width = 1920;
  uint32_t height = 1080;
  Receiver<NdiCommand> commands;
  shell::Shell* app = nullptr;
  std::shared_ptr<ClipVolumes> clip_volumes;
  std::shared_ptr<LoopOverrides> loop_overrides;
};

// The output on the calling thread: returns when the queue closes, or at once when the
// runtime or the sender cannot be set up (the reason printed on standard output).
void ndi_output_task(NdiOutputInputs inputs);
// Starts ndi_output_task on its own thread ("ndi-out").
void start_ndi_output_thread(NdiOutputInputs inputs);

// Takes and drops every command until the queue closes.
rt::Task<void> ndi_drain_task(Receiver<NdiCommand> commands);

// --- shared by the playouts and the task ---

// What the queue holds before a playout starts anything: Plays collapse into `pending`
// (the newest wins); a Stop answers true (stop, whatever was pending); a SetEnd or Pause
// ends the look and is put back at the front of the queue for the clip that starts; so
// does an empty or closed queue end it.
bool stop_among_queued(Receiver<NdiCommand>& commands, std::optional<PlayRequest>& pending);

// The largest signed sample value, from 0.0 (NaN ignored), after scaling by gain (skipped
// at exactly 1.0).
float scale_and_level(std::span<float> chunk, float gain);

// A number for an ffmpeg command line: the shortest text that reads back as the same
// double, never with an exponent ("0", "12.5", "90").
std::string cli_number(double v);

// ffprobe's answer for r_frame_rate made a frame rate: "num/den" with both parts positive
// signed 32-bit decimals (white space trimmed, a sign allowed); anything else is 30/1.
engine::FrameRate parse_frame_rate_answer(std::string_view answer);

// The argument lists (after the program) of the ffmpeg children: a video clip's pictures
// (fitted to the output by their true shape, on the clip's frame grid) and sound (from
// the start position, as the file places it), and an audio-only clip's real-time sound.
std::string ndi_picture_filter(engine::FrameRate fps, uint32_t width, uint32_t height);
std::vector<std::string> ndi_video_args(const std::string& path, double start_secs, std::optional<double> duration,
                                        engine::FrameRate fps, uint32_t width, uint32_t height);
std::vector<std::string> ndi_clip_sound_args(const std::string& path, double start_secs,
                                             std::optional<double> duration);
std::vector<std::string> ndi_audio_args(const std::string& path, double start_secs,
                                        std::optional<double> duration);

}  // namespace vorn::outputs
