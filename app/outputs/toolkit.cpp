/*
 * Turns request values into frame counts, waits, gains and loop choices, and reports levels, clip
 * ends and file failures to the console. The loop and volume lookups go to shared maps on each
 * call, so a change takes effect at the next lookup. File checks come in pairs: identify_file
 * records the file when a run begins, and file_failure compares against that record when it ends.
 */
#include "outputs/toolkit.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "core/json_write.h"
#include "engine/media_check.h"
#include "model/notify.h"

namespace vorn::outputs {

std::optional<engine::FrameRate> request_frame_rate(const PlayRequest& r) {
  // A zero den would divide by zero in out_point_frames, and a zero num would put the out point at
  // frame 0.
  if (!r.frame_rate || r.frame_rate->num == 0 || r.frame_rate->den == 0) return std::nullopt;
  return r.frame_rate;
}

uint64_t out_point_frames(double end_secs, double start_secs, engine::FrameRate rate) {
  // From 2.5 s to 10 s at 30000/1001 gives 7.5 x 30000 / 1001 = 224.8, so 225 frames.
  return saturate_u64(std::round((end_secs - start_secs) * rate.num / rate.den));
}

std::chrono::milliseconds RestartBackoff::wait_of(uint64_t n) {
  // The exponent stops at 6 because 35 x 64 = 2240 ms already exceeds kMax, and an unbounded n
  // would shift past the width of the integer. The waits run 35, 70, 140 and so on to 1120, then
  // 2000.
  return std::min<std::chrono::milliseconds>(kFirst * (int64_t{1} << std::min<uint64_t>(n, 6)), kMax);
}

bool loops(const std::shared_ptr<LoopOverrides>& overrides, const std::string& id, bool requested) {
  if (!overrides) return requested;
  return overrides->with([&](const std::map<std::string, bool>& m) {
    auto it = m.find(id);
    return it == m.end() ? requested : it->second;
  });
}

float clip_volume(const std::shared_ptr<ClipVolumes>& volumes, const std::string& id) {
  if (!volumes) return 1.0f;
  return volumes->with([&](const std::map<std::string, double>& m) {
    auto it = m.find(id);
    return it == m.end() ? 1.0f : static_cast<float>(it->second);
  });
}

void apply_volume(std::span<float> samples, float gain) {
  if (gain == 1.0f) return;
  for (float& s : samples) s *= gain;
}

float chunk_level(std::span<const float> samples) {
  float level = 0.0f;
  for (float s : samples)
    if (s > level) level = s;  // NaN compares false and is skipped
  return level;
}

uint64_t saturate_u64(double v) {
  // Written as a negated comparison so that NaN lands here too.
  if (!(v > 0.0)) return 0;
  // As a double this literal is 2^64, so whatever passes is below it and the cast stays defined.
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

void emit_level(shell::Shell* app, std::string_view event, float level) {
  if (!app) return;
  std::string payload;
  json::append_f32(payload, level);
  app->emit(event, payload);
}

void emit_clip_ended(shell::Shell* app, std::string_view event, const std::string& id) {
  if (!app) return;
  std::string payload;
  json::append_string(payload, id);
  app->emit(event, payload);
}

std::optional<FileIdentity> identify_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_size,
                      int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::optional<std::string> file_failure(const std::string& path, const std::optional<FileIdentity>& at_start,
                                        bool produced_nothing) {
  const std::optional<FileIdentity> now = identify_file(path);
  // An unchanged file ends the check before the costlier probe.
  if (at_start && now == at_start) return std::nullopt;
  if (!now && !produced_nothing) return std::nullopt;
  if (Status playable = engine::check_playable(path); !playable) return playable.error().plain();
  // Reached only when the shortened file still passes the probe; one that grew or was merely
  // touched gives no reason.
  if (at_start && now && now->size < at_start->size) return std::string("it was cut short while it played");
  return std::nullopt;
}

void tell_unplayable(shell::Shell* app, std::string_view path, const std::string& why) {
  emit_notify(app, engine::kUnplayableNoticeSource, engine::kUnplayableNoticeSeverity,
              engine::unplayable_message(path, Error(why)));
}

}  // namespace vorn::outputs
