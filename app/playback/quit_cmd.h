#pragma once
// The exit prompt's two quitting answers: end the program now, with the background jobs
// cancelled first (waiting at most about a second for them) or left running.
#include "model/command.h"

namespace vorn::playback {

// quit_app {kill} -> null (rarely seen: the program is ending)
rt::Task<Reply> quit_app(AppState& st, Args args);

}  // namespace vorn::playback
