#pragma once
// Putting one library item on air: the one place a start turns an item into requests and
// sends them, for the operator's fire, the local player's start and the HTTP start. What
// sets those apart is said in StartOptions; picking the file, checking it can play and
// what a caller tells afterwards (titler, webhooks, events) stay with the caller.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime.h"
#include "model/records.h"
#include "onair/play_request.h"
#include "outputs/handles.h"

namespace vorn::onair {

// Where a start goes. Each output may be absent (not running): it is skipped.
struct OnAirTargets {
  std::shared_ptr<outputs::NdiOutputHandle> ndi;
  std::shared_ptr<outputs::KvqOutputHandle> kvq_video;
  std::shared_ptr<outputs::KvqOutputHandle> kvq_audio;
  // Puts the item's stored volume where the outputs read it, so the clip sounds at the
  // level the operator gave it. Empty: the outputs keep what they have.
  std::function<void(const MediaItem&)> record_volume;
};

// How an audio item reaches the kvq audio output.
enum class AudioStart {
  play,  // replaces what the output plays
  mix,   // joins the clips the output mixes
};

struct StartOptions {
  std::optional<double> start_secs;  // where playback starts; none: the in point
  bool to_file_end = false;          // the out point is not sent: the clip plays to the file's end
  AudioStart audio = AudioStart::play;
};

// Records the item's volume, then sends its request to the NDI output and to the kvq
// output of its kind, NDI first; answers the request the outputs were sent. Waits for
// room in the output queues only. `item` must outlive the task.
rt::Task<outputs::PlayRequest> send_start(OnAirTargets to, const MediaItem& item, std::string path,
                                          StartOptions how = {});

}  // namespace vorn::onair
