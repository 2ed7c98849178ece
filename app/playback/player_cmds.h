#pragma once
// The local player's commands: loading a library clip into it (and onto the outputs),
// stopping everything, and the transport the console's player view drives and polls.
// Each command takes the player lock once and makes at most one libmpv call under it
// (two for play_media: the window, then the file), so polls, commands, the remote routes
// and the close handler never interleave their libmpv calls.
#include "model/app_state.h"
#include "model/command.h"
#include "core/error.h"
#include "player/player.h"

namespace vorn::playback {

// The pause toggle on the player's own bookkeeping (libmpv is never asked whether it is
// paused): Playing pauses, Paused resumes, Stopped does nothing. A refusal keeps the state.
Status toggle_pause(LocalPlayer& player);

// play_media {id} -> null
rt::Task<Reply> play_media(AppState& st, Args args);
// stop_media -> null, always
rt::Task<Reply> stop_media(AppState& st, Args args);
// pause_media -> null
rt::Task<Reply> pause_media(AppState& st, Args args);
// seek_media {secs} -> null
rt::Task<Reply> seek_media(AppState& st, Args args);
// rewind_media -> null: back to the in point of the clip play_media loaded last
rt::Task<Reply> rewind_media(AppState& st, Args args);
// get_playback_state -> "stopped" | "playing" | "paused"
rt::Task<Reply> get_playback_state(AppState& st, Args args);
// get_playback_position -> seconds, or null when libmpv has none (or not a finite one)
rt::Task<Reply> get_playback_position(AppState& st, Args args);

}  // namespace vorn::playback
