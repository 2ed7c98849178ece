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

#include "model/app_state.h"
#include "model/command.h"
#include "core/locked.h"
#include "outputs/handles.h"
#include "onair/play_request.h"
#include "onair/start.h"
#include "model/records.h"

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

// A fire plays what a remote start plays.
using onair::clip_frame_rate;
using onair::is_audio_item;
using onair::mix_request;
using onair::playable_path;
using onair::play_request;

// The console's outputs, with the item's stored volume recorded on every start.
onair::OnAirTargets on_air_targets(AppState& st);

// Short clips (and clips without a duration) and forced fires skip the guard.
bool repeat_guard_applies(const MediaItem& item, bool force);
// Checks and records under one hold of the map: false when the id last passed less than
// 300 whole milliseconds before `now` (its entry is then left alone).
bool repeat_guard_pass(RepeatGuard& guard, const std::string& id, TimePoint now);

// play_to_ndi {id, startSecs?, force?} -> null. A file that cannot play is told and
// answered as an error, and goes to no output.
rt::Task<Reply> play_to_ndi(AppState& st, Args args);

}  // namespace vorn::playback
