#pragma once
// Plays one video clip as H.264/H.265 access units on the kvq video output: the engine's
// encode thread yields units (with the frames they were made from) and sound; the playout
// paces the units on absolute deadlines of the clip's frame clock, marks each keyframe or
// not, keeps the sound one chunk ahead and hands frames to the ring only when someone
// reads it there.
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "engine/av.h"
#include "outputs/kvq_output.h"

namespace vorn::outputs {

// Test-only: a stand-in for the engine's encode thread, and a delay on every unit taken
// from the units queue (a starved frame clock).
struct EncodedPlayoutSeams {
  std::function<void(engine::EncodeJob)> encode_thread;
  std::chrono::milliseconds unit_delay{0};
};

// Runs on the output thread until the clip ends or a command ends it.
ClipOutcome kvq_play_encoded_clip(const PlayoutContext& ctx, const ClipRun& run, const EncodedStream& stream,
                                  const EncodedPlayoutSeams& seams = {});

// Whether an Annex-B access unit holds an IDR picture (any of its NAL units).
bool find_h264_keyframe(std::span<const uint8_t> unit);
bool find_hevc_keyframe(std::span<const uint8_t> unit);

}  // namespace vorn::outputs
