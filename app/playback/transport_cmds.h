#pragma once
// The commands that act on what is already live: pause or stop the video clip, stop the
// audio mix or one clip of it, mix any file, and move the live clip's end point. None of
// them waits for the playout; each returns once its messages are queued.
#include "model/app_state.h"
#include "model/command.h"

namespace vorn::playback {

// pause_ndi {} -> null: Pause to NDI, then to kvq video; titler clear.
rt::Task<Reply> pause_ndi(AppState& st, Args args);
// stop_video {} -> null: Stop to NDI, then to kvq video; titler clear.
rt::Task<Reply> stop_video(AppState& st, Args args);
// stop_audio {} -> null: Stop to kvq audio only; the titler is left alone.
rt::Task<Reply> stop_audio(AppState& st, Args args);
// stop_mix_clip {id} -> null: StopMix to kvq audio; clears the titler only for its clip.
rt::Task<Reply> stop_mix_clip(AppState& st, Args args);
// mix_audio {path, id, startSecs, endSecs?} -> null: a Mix to kvq audio, nothing else.
rt::Task<Reply> mix_audio(AppState& st, Args args);
// set_ndi_end {id, endSecs?} -> null | "media not found": SetEnd to NDI, then to the kvq
// output that plays the item's kind.
rt::Task<Reply> set_ndi_end(AppState& st, Args args);

}  // namespace vorn::playback
