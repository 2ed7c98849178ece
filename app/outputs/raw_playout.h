#pragma once
// Plays one video clip raw on the kvq video output: the engine's decode thread yields NV12
// frames and sound; the playout paces the frames on absolute deadlines of the clip's frame
// clock, keeps the sound one chunk ahead of the pictures and hands each frame to a send
// thread of its own, dropping frames rather than waiting when that thread falls behind.
#include <chrono>
#include <vector>

#include "outputs/kvq_output.h"

namespace vorn::outputs {

// Waits of the raw and encoded playouts' pacing loops: the longest step of the wait for
// a frame's deadline, the wait for sound that is due, and how long a wait on a media queue
// may keep a command waiting.
inline constexpr std::chrono::milliseconds kPacingSlice{20};
inline constexpr std::chrono::milliseconds kSoundWait{5};
inline constexpr std::chrono::milliseconds kCommandSlice{5};

// Test-only delays: the decoder held back before it starts, and each frame send slowed.
struct RawPlayoutSeams {
  std::chrono::milliseconds decoder_delay{0};
  std::chrono::milliseconds send_delay{0};
};

// Runs on the output thread until the clip ends or a command ends it. `prepared` frames
// go out one per 33 ms tick while the decoder has not yet delivered its first frame.
ClipOutcome kvq_play_clip(const PlayoutContext& ctx, const ClipRun& run, std::vector<engine::Nv12Frame> prepared,
                          const RawPlayoutSeams& seams = {});

// The out point as a frame count after the first frame: (end - start) x rate, rounded half
// away from zero; negative gives 0, too large the maximum.
uint64_t out_point_frames(double end_secs, double start_secs, engine::FrameRate rate);

// Body of the thread that cuts decoded sound of any length into 3,200-float chunks; a
// remainder at the end is padded with silence. Shared by the raw and encoded playouts.
void kvq_audio_chunk_task(Receiver<engine::AudioChunk> in, Sender<engine::AudioChunk> out);

}  // namespace vorn::outputs
