#pragma once
// Telling the operator that UDP receivers missed pictures of a clip: the wire (or the
// machine) could not carry every raw frame in time. The ring's readers get every frame
// whatever UDP costs, so this concerns the UDP receivers alone.
#include <cstdint>
#include <string>

#include "kvq/lib.h"
#include "outputs/kvq_output.h"

namespace vorn::outputs {

inline constexpr std::string_view kKvqNoticeSource = "KVQ";

struct UdpShortfall {
  uint64_t missed = 0;
  uint64_t frames = 0;
  std::string clip;  // as the operator knows it: the file's name
  uint32_t width = 0;
  uint32_t height = 0;
  kvq::RawWireLoad load;
};

// Why the frames were missed and what would carry every one, in the operator's words.
std::string udp_shortfall_text(const UdpShortfall& s);

// At the end of a raw clip's run: logs the frames UDP receivers missed and tells the operator
// once per clip ("vorn-notify" from "KVQ", a warning). The runs of one clip that follow each
// other (its loop restarts) are not told again. Nothing when none were missed. The time
// between the clip's frames comes from its own clock: a playout that fell behind skipped
// frames, and the steps of their pts would make the interval look longer than it is.
void report_udp_shortfall(const PlayoutContext& ctx, const ClipRun& run, uint64_t missed, uint64_t frames,
                          engine::FrameRate rate);

}  // namespace vorn::outputs
