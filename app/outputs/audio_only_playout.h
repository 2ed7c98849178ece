#pragma once
// Plays the sound of an audio item on the kvq video output: the whole decoded clip goes out
// in 3,200-float chunks on drift-free 33.3 ms ticks, with no picture and no limiter, until
// its end, its out point or a command ends it. The task decides looping and the clip end.
#include "engine/audio_cache.h"
#include "outputs/kvq_output.h"

namespace vorn::outputs {

// Runs on the output thread; `audio` is the clip's whole decoded sound (48 kHz stereo).
ClipOutcome kvq_play_audio_only(const PlayoutContext& ctx, const ClipRun& run, engine::SharedAudio audio);

}  // namespace vorn::outputs
