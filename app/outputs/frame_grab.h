#pragma once
// The first pictures of a looping clip at its in point, decoded ahead of the loop restart so
// that the restarted playout has something to show while its own decoder opens the file.
#include <cstdint>
#include <string>
#include <vector>

#include "core/bounded_queue.h"
#include "core/runtime.h"
#include "engine/nv12.h"

namespace vorn::outputs {

using GrabbedFrames = std::vector<engine::Nv12Frame>;

// How many pictures a grab takes.
inline constexpr size_t kGrabFrames = 15;

// Blocking: up to kGrabFrames NV12 frames of width x height from half a second before
// `start_secs` on, in decoding order. Empty when the file cannot be opened, has no video or
// yields no picture there. Never logs.
GrabbedFrames grab_frames_task(const std::string& path, double start_secs, uint32_t width, uint32_t height);

// Runs grab_frames_task on the blocking pool and sends its list, or an empty one when it
// failed, as the one reply. A reply nobody waits for any more is discarded.
rt::Task<void> kvq_frame_grab_task(Sender<GrabbedFrames> reply, std::string path, double start_secs,
                                   uint32_t width, uint32_t height);

// Starts kvq_frame_grab_task on the runtime. Dropping the returned side abandons the grab.
Receiver<GrabbedFrames> spawn_frame_grab(std::string path, double start_secs, uint32_t width, uint32_t height);

}  // namespace vorn::outputs
