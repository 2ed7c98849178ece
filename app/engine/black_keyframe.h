#pragma once
// One black picture encoded as a keyframe with an encoded stream's settings: what a
// network receiver of that stream is shown when nothing plays, and what one that joins an
// idle stream can start decoding from.
#include <cstdint>
#include <vector>

#include "core/error.h"
#include "engine/encoder.h"

namespace vorn::engine {

// The access unit (Annex-B, its parameter sets in line) of a black picture encoded by a
// fresh encoder opened with `cfg`.
Result<std::vector<uint8_t>> encode_black_keyframe(const VideoEncoderConfig& cfg, bool hevc);

}  // namespace vorn::engine
