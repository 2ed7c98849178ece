#pragma once
// The titler rules of the console's playback commands. They form the sender identity anew
// from the running announce name each time, so a renamed sender shows in the next post.
// Each returns once its task is spawned; no post is waited for.
#include <string>

#include "model/app_state.h"
#include "core/runtime.h"
#include "outbound/titler.h"

namespace vorn::playback {

outbound::TitlerCells titler_cells(const AppState& st);

// "{announce_name}/vorn-cart" of the running settings (takes the settings lock).
rt::Task<std::string> titler_sender_id(AppState& st);

// A clip went on air; nothing happens unless it runs over 30 s and a receiver is known.
rt::Task<void> console_titler_start(AppState& st, outbound::TitleStart start);
// The live clip was paused or stopped.
rt::Task<void> console_titler_clear(AppState& st);
// One mixed clip stopped: clears only when it is the titler clip.
rt::Task<void> console_titler_clear_clip(AppState& st, std::string clip_id);

}  // namespace vorn::playback
