#pragma once
// What starting one library item sends, shared by every start (the operator's fire, the
// local player's start and the HTTP start): the file it plays, the requests for the
// outputs and the title for the titler.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "engine/frame_rate.h"
#include "model/records.h"
#include "outputs/handles.h"
#include "outbound/titler.h"

namespace vorn::onair {

// Only local_audio counts as audio; every link kind plays as video.
bool is_audio_item(const MediaItem& item);

// The clip's frame rate when both parts are known and at least 1; the outputs divide by
// it, so anything else is left for them to probe.
std::optional<engine::FrameRate> clip_frame_rate(std::optional<std::int32_t> num, std::optional<std::int32_t> den);

// The proxy when something exists at its path (links followed), else the local file
// untested; none when the item records neither. A path holding a NUL byte cannot reach
// the file system: it counts as absent. Tests the disk.
std::optional<std::string> playable_path(const MediaItem& item);

// The request of one start; `start_secs` absent: the in point.
outputs::PlayRequest play_request(const MediaItem& item, std::string path,
                                  std::optional<double> start_secs = std::nullopt);

// The same clip as a Mix for the kvq audio output.
outputs::MixRequest mix_request(const outputs::PlayRequest& play);

// The title a start hands to the titler (recording the titler clip); no duration counts
// as 0: no title.
outbound::TitleStart title_start(const MediaItem& item, double start_secs);

}  // namespace vorn::onair
