#pragma once
// The titler as the console's playback commands reach it. They form the sender identity
// anew from the running announce name each time, so a renamed sender shows in the next
// post, and read the program's monotonic clock. Each returns once its task is spawned; no
// post is waited for.
#include <string>

#include "model/app_state.h"
#include "core/runtime.h"
#include "onair/announce.h"
#include "outbound/titler.h"

namespace vorn::playback {

outbound::TitlerCells titler_cells(const AppState& st);
onair::TitlerLink titler_link(const AppState& st);

// A clip went on air; nothing happens unless it runs over 30 s and a receiver is known.
rt::Task<void> console_titler_start(AppState& st, outbound::TitleStart start);
// The live clip was paused or stopped.
rt::Task<void> console_titler_clear(AppState& st);
// One mixed clip stopped: clears only when it is the titler clip.
rt::Task<void> console_titler_clear_clip(AppState& st, std::string clip_id);

}  // namespace vorn::playback
