/*
 * Turns a library item into the requests the outputs and the titler take. These are plain
 * conversions without locks or shared state; only playable_path looks at the disk. A mix request
 * is derived from a finished play request, so both carry the same marks.
 */
#include "onair/play_request.h"

#include <sys/stat.h>

namespace vorn::onair {

namespace {
// A NUL inside the path would end c_str() early, and stat would then check a shorter name.
bool usable_path(const std::optional<std::string>& p) { return p && p->find('\0') == std::string::npos; }
}  // namespace

bool is_audio_item(const MediaItem& item) { return item.kind == MediaKind::local_audio; }

std::optional<engine::FrameRate> clip_frame_rate(std::optional<std::int32_t> num, std::optional<std::int32_t> den) {
  // Requiring at least 1 rules out a zero denominator and keeps the unsigned casts exact:
  // 30000/1001 passes, 25/0 gives none.
  if (!num || !den || *num < 1 || *den < 1) return std::nullopt;
  return engine::FrameRate{static_cast<std::uint32_t>(*num), static_cast<std::uint32_t>(*den)};
}

std::optional<std::string> playable_path(const MediaItem& item) {
  struct stat sb {};
  // A proxy missing from disk falls through to local_path, which is returned unchecked.
  if (usable_path(item.proxy_path) && ::stat(item.proxy_path->c_str(), &sb) == 0) return *item.proxy_path;
  if (usable_path(item.local_path)) return *item.local_path;
  return std::nullopt;
}

outputs::PlayRequest play_request(const MediaItem& item, std::string path, std::optional<double> start_secs) {
  outputs::PlayRequest r;
  r.end_secs = item.out_marker_secs;
  r.path = std::move(path);
  r.id = item.id;
  r.in_secs = item.in_marker_secs.value_or(0.0);
  // Needs in_secs set first: with an in marker at 5, no start gives 5, while a start of 12 leaves
  // in_secs at 5.
  r.start_secs = start_secs.value_or(r.in_secs);
  r.frame_rate = clip_frame_rate(item.fps_num, item.fps_den);
  r.audio_only = is_audio_item(item);
  r.loop_enabled = item.loop_mode;
  return r;
}

outputs::MixRequest mix_request(const outputs::PlayRequest& play) {
  return outputs::MixRequest{.end_secs = play.end_secs,
                             .path = play.path,
                             .id = play.id,
                             .start_secs = play.start_secs,
                             .in_secs = play.in_secs,
                             .loop_enabled = play.loop_enabled};
}

outbound::TitleStart title_start(const MediaItem& item, double start_secs) {
  return outbound::TitleStart{.clip_id = item.id,
                    .title = item.name,
                    .duration_secs = item.duration_secs.value_or(0.0),
                    .start_secs = start_secs,
                    .end_secs = item.out_marker_secs,
                    .record_clip = true};
}

}  // namespace vorn::onair
