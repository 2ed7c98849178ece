#pragma once
// Plays one video clip raw on the kvq video output: the engine's decode thread yields NV12
// frames and sound; the playout paces the frames on absolute deadlines of the clip's frame
// clock, keeps the sound one chunk ahead of the pictures and hands each frame to a send
// thread of its own, dropping frames rather than waiting when that thread falls behind.
#include <chrono>
#include <vector>

#include "outputs/kvq_output.h"
#include "outputs/frame_clock.h"

namespace vorn::outputs {

// Test-only delays: the decoder held back before it starts, and each frame send slowed.
struct RawPlayoutSeams {
  std::chrono::milliseconds decoder_delay{0};
  std::chrono::milliseconds send_delay{0};
};

// Runs on the output thread until the clip ends or a command ends it. `prepared` frames
// go out one per 33 ms tick while the decoder has not yet delivered its first frame.
ClipOutcome kvq_play_clip(const PlayoutContext& ctx, const ClipRun& run, std::vector<engine::Nv12Frame> prepared,
                          const RawPlayoutSeams& seams = {});

}  // namespace vorn::outputs
