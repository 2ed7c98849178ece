#pragma once
// The operator's fire action: one clip from the library to the NDI output and to one kvq
// output (video items play, audio items join the mix), with a guard against an
// accidental double press and the titler start for long clips.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "app_state.h"
#include "commands.h"
#include "core/locked.h"
#include "outputs/handles.h"
#include "records.h"

namespace vorn::playback {

using TimePoint = std::chrono::steady_clock::time_point;

// The monotonic clock of the guard and the titler start; a test host may put its own
// clock in place before the first command runs.
TimePoint monotonic_now();
void set_monotonic_clock(std::function<TimePoint()> clock);

inline constexpr std::chrono::milliseconds kRepeatWindow{300};
inline constexpr double kAudioGuardMinSecs = 20.0;
inline constexpr double kVideoGuardMinSecs = 5.0;
inline constexpr std::string_view kNoLocalFile = "no local file for this media item";

using RepeatGuard = Locked<std::map<std::string, TimePoint>>;

// Only local_audio counts as audio; every link kind plays as video.
bool is_audio_item(const MediaItem& item);
// Short clips (and clips without a duration) and forced fires skip the guard.
bool repeat_guard_applies(const MediaItem& item, bool force);
// Checks and records under one hold of the map: false when the id last passed less than
// 300 whole milliseconds before `now` (its entry is then left alone).
bool repeat_guard_pass(RepeatGuard& guard, const std::string& id, TimePoint now);

// The clip's frame rate when both parts are known and at least 1; the outputs divide by
// it, so anything else is left for them to probe.
std::optional<std::pair<std::uint32_t, std::uint32_t>> clip_frame_rate(std::optional<std::int32_t> num,
                                                                       std::optional<std::int32_t> den);

// The proxy when something exists at its path (links followed), else the local file
// untested; a path holding a NUL byte counts as absent.
std::optional<std::string> playable_path(const MediaItem& item);

// The request of one fire; `start_secs` absent: the in point.
outputs::PlayRequest fire_request(const MediaItem& item, std::optional<double> start_secs, std::string path);
outputs::MixRequest mix_request(const outputs::PlayRequest& play);

// play_to_ndi {id, startSecs?, force?} -> null
rt::Task<Reply> play_to_ndi(AppState& st, Args args);

}  // namespace vorn::playback
