#pragma once
// A file that cannot be played is told to the operator, by a "vorn-notify" error naming the
// file and why, when it is added and again each time it is fired.
#include <functional>
#include <string>

#include "core/error.h"
#include "core/runtime.h"
#include "model/app_state.h"

namespace vorn::library {

// What decides whether a file plays. A test host whose outputs only record may put its
// own in place before the first command runs (null: the real check).
using PlayableCheck = std::function<Status(const std::string& path)>;
void set_playable_check(PlayableCheck check);

// Checks the file on the blocking pool, unless the real check found this very file (same
// inode, size and change times) playable before; when it cannot be played, emits the notice
// and returns its message as the error.
rt::Task<Status> tell_if_unplayable(AppState& st, std::string path);

}  // namespace vorn::library
