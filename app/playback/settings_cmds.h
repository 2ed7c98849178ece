#pragma once
// The settings panel's two commands. A change reaches the live settings, the stored record
// with the state file, the warn-at-exit flag and, when its encoding values changed, the
// kvq video output, which rebuilds its stream with them.
#include "model/command.h"
#include "kvq/codec.h"
#include "outputs/handles.h"
#include "model/settings.h"

namespace vorn::playback {

// The reconfiguration the live settings ask of the kvq video output.
inline outputs::KvqReconfig reconfig_from(const Settings& s) {
  return outputs::KvqReconfig{s.kvq_bitrate_kbps, s.kvq_gop_size, kvq::codec_from_name(s.kvq_video_codec),
                              s.kvq_fec_n};
}

rt::Task<Reply> get_settings(AppState& st, Args args);
rt::Task<Reply> update_settings(AppState& st, Args args);

}  // namespace vorn::playback
