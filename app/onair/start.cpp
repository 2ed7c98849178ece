/*
 * Builds one PlayRequest and awaits its delivery to NDI first, then to the single kvq output that
 * matches the item's kind.
 */
#include "onair/start.h"

namespace vorn::onair {

rt::Task<outputs::PlayRequest> send_start(OnAirTargets to, const MediaItem& item, std::string path,
                                          StartOptions how) {
  if (to.record_volume) to.record_volume(item);
  outputs::PlayRequest request = play_request(item, std::move(path), how.start_secs);
  // Dropped before any send, because both outputs and the caller get this same request.
  if (how.to_file_end) request.end_secs.reset();

  if (to.ndi) {
    auto send = outputs::ndi_play(*to.ndi, request);
    co_await std::move(send);
  }
  // Audio never falls back to the video output, nor video to the audio one.
  const auto& kvq = request.audio_only ? to.kvq_audio : to.kvq_video;
  if (kvq) {
    if (request.audio_only && how.audio == AudioStart::mix) {
      auto send = outputs::kvq_mix(*kvq, mix_request(request));
      co_await std::move(send);
    } else {
      auto send = outputs::kvq_play(*kvq, request);
      co_await std::move(send);
    }
  }
  co_return request;
}

}  // namespace vorn::onair
