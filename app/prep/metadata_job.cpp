/*
 * Carries one media file from its ffprobe measurements to a finished library item in two updates.
 * The probe, the decodability test and the picture or waveform step fill a Findings first, and
 * record_findings then copies it onto the item in one go. If a proxy is needed, that first update
 * marks the item as proxying, and a second one, after the transcode, stores the result and clears
 * the mark. A failed first probe ends the job before either update. Failed thumbnails, waveforms
 * and proxies are reported and leave their field as it was.
 */
#include "prep/metadata_job.h"

#include <optional>
#include <vector>

#include <boost/system/system_error.hpp>

#include "engine/av.h"
#include "model/notify.h"
#include "prep/job_steps.h"
#include "prep/proxy.h"
#include "prep/thumbnail.h"
#include "prep/waveform.h"

namespace vorn::prep {

namespace {
constexpr uint64_t kOutputFps = 30;
}  // namespace

// The strings become the input's own copies, so the job can outlive the settings object and is not
// affected by later edits to it.
MetadataJobInput metadata_job_input(std::string media_id, std::string path, const Settings& settings) {
  return MetadataJobInput{.media_id = std::move(media_id),
                          .path = std::move(path),
                          .proxy_media_path = settings.proxy_media_path,
                          .thumbnail_cache_path = settings.thumbnail_cache_path,
                          .proxy_encoder = settings.proxy_encoder,
                          .output_width = settings.output_width,
                          .output_height = settings.output_height};
}

bool frame_rate_needs_proxy(const MediaProbe& probe) {
  // An unknown rate is no reason for a proxy; this is also the way out for files without a video
  // stream.
  if (!probe.fps_num || !probe.fps_den) return false;
  // The denominator is judged as the signed number the item stores; the product is taken
  // in 64 bits, where no wrapped value can pass for the numerator.
  if (static_cast<int32_t>(*probe.fps_den) <= 0) return false;
  // Compared by cross-multiplying, so no rounding is involved: 60/2 gives 60 against 30 * 2 = 60
  // and passes, while 30000/1001 gives 30000 against 30030 and needs a proxy.
  return uint64_t{*probe.fps_num} != kOutputFps * uint64_t{*probe.fps_den};
}

bool size_needs_proxy(const MediaProbe& probe, uint32_t output_width, uint32_t output_height) {
  // Each side is judged alone and an unknown side never triggers. An exact fit passes; a 1080x1920
  // portrait clip on a 1920x1080 output fails on its height.
  return (probe.width && *probe.width > output_width) || (probe.height && *probe.height > output_height);
}

bool needs_proxy(const MediaProbe& probe, bool decodable, uint32_t output_width, uint32_t output_height) {
  return !decodable || frame_rate_needs_proxy(probe) || size_needs_proxy(probe, output_width, output_height);
}

// Mono (1) and 5.1 (6) both count; an absent channel count does not. For local files this rule is
// not consulted.
bool channels_need_proxy(const MediaProbe& probe) { return probe.audio_channels && *probe.audio_channels != 2; }

namespace {

// A probe that cannot finish counts as "cannot decode": the proxy is the safe side. A
// cancelled job stays cancelled.
rt::Task<bool> decodable_in_process(std::string path) {
  try {
    // The lambda holds its own copy of the path, so the blocking call does not depend on this
    // coroutine's variables.
    auto probe = [path] { return engine::probe_video_decodable(path); };
    co_return co_await rt::run_blocking(std::move(probe));
  } catch (const boost::system::system_error& e) {
    // Without this rethrow a cancelled job would read as "not decodable" and go on to start a
    // transcode. Other system errors fall through to the false below.
    if (e.code() == rt::asio::error::operation_aborted) throw;
  } catch (...) {
  }
  co_return false;
}

// The proxy's own picture; a probe that fails counts as none.
rt::Task<std::optional<MediaProbe>> probe_made_proxy(const Result<std::string>& made) {
  if (!made) co_return std::nullopt;
  // A failure here does not undo the proxy: the caller still records its path and just keeps the
  // picture values measured on the source.
  auto probe = co_await probe_media_metadata(*made);
  if (!probe) co_return std::nullopt;
  co_return std::move(*probe);
}

// What the job learns before its first update.
struct Findings {
  MediaProbe probe;
  bool proxy_needed = false;
  // At most one of thumbnail and peaks is filled, chosen by audio_only; both stay empty when that
  // step fails.
  std::optional<std::string> thumbnail;
  std::optional<std::vector<float>> peaks;
};

// The job's "[vorn-cart] " lines, which a downloaded link's preparation leaves out.
struct JobLines {
  bool quiet = false;
  void operator()(std::string_view text) const {
    if (!quiet) job_stderr_line(text);
  }
};

// Fills one field of `found` or logs why it could not; a failure never stops the job. Both
// references must stay valid across the awaits, which holds because prepare_media_file keeps the
// objects in its own frame.
rt::Task<void> find_picture_or_peaks(const MetadataJobInput& input, Findings& found, JobLines job_line) {
  const std::string& path = input.path;
  if (found.probe.audio_only) {
    auto extracted = co_await extract_waveform_peaks(path);
    if (extracted) {
      job_line("waveform peaks extracted");
      found.peaks = std::move(*extracted);
    } else {
      job_line(fmt::format("waveform FAILED for {}: {}", path, extracted.error().plain()));
    }
  } else {
    auto made = co_await make_thumbnail(found.probe.duration_secs, path, input.thumbnail_cache_path, input.media_id,
                                        false);
    if (made) {
      job_line(fmt::format("thumbnail: {}", *made));
      found.thumbnail = std::move(*made);
    } else {
      job_line(fmt::format("thumbnail FAILED for {}: {}", path, made.error().plain()));
    }
  }
}

// Runs inside the library update and moves the peaks out of `found`, so it can be applied only
// once per job.
void record_findings(MediaItem& item, const MetadataJobInput& input, Findings& found) {
  // Assigned even when unknown, unlike the thumbnail and peaks below, which replace the item's
  // values only when something was made.
  item.duration_secs = found.probe.duration_secs;
  take_picture(item, found.probe);
  if (found.probe.audio_only) item.kind = MediaKind::local_audio;
  if (found.thumbnail) item.thumbnail_path = *found.thumbnail;
  // The cache is written before the move, which empties the vector. Its result is ignored because
  // the item receives the peaks either way.
  if (found.peaks) {
    (void)write_peaks_cache(input.proxy_media_path, input.media_id, *found.peaks);
    item.waveform_peaks = std::move(*found.peaks);
  }
  if (found.proxy_needed) item.proxying = true;
}

rt::Task<void> make_and_record_proxy(shell::Shell& app, AsyncLocked<State>& library, const MetadataJobInput& input,
                                     bool downloaded) {
  const std::string& path = input.path;
  const JobLines job_line{downloaded};
  job_line(fmt::format("starting proxy generation for {}", path));
  Result<std::string> made = co_await make_proxy(input.media_id, path, input.proxy_media_path, input.proxy_encoder,
                                                 input.output_width, input.output_height);
  // Probed before the update because record_proxy is a plain function and cannot await.
  const std::optional<MediaProbe> proxy_probe = co_await probe_made_proxy(made);
  if (!made && downloaded)
    emit_notify(app, "Proxy", "error", "Proxy generation failed: " + made.error().alternate());

  // Captures by reference, which is sound because the update is awaited before this frame ends.
  auto record_proxy = [&](MediaItem& item) {
    if (made) {
      job_line(fmt::format("proxy written: {}", *made));
      item.proxy_path = *made;
      // The duration stays the source's: the proxy is the same clip.
      if (proxy_probe && !proxy_probe->audio_only) take_picture(item, *proxy_probe);
    } else {
      job_line(fmt::format("proxy FAILED for {}: {}", path, made.error().plain()));
    }
    // Cleared on success and failure alike; otherwise a failed transcode would leave the item
    // marked as proxying.
    item.proxying = false;
  };
  co_await record_in_library(app, library, input.media_id, record_proxy);
}

}  // namespace

rt::Task<void> metadata_discovery_job(shell::Shell& app, std::shared_ptr<AsyncLocked<State>> library,
                                      MetadataJobInput input) {
  return prepare_media_file(app, std::move(library), std::move(input), std::nullopt);
}

rt::Task<void> prepare_media_file(shell::Shell& app, std::shared_ptr<AsyncLocked<State>> library,
                                  MetadataJobInput input, std::optional<DownloadPreparation> download) {
  const JobLines job_line{download.has_value()};
  Result<MediaProbe> probed = co_await probe_media_metadata(input.path);
  if (!probed) {
    job_line(fmt::format("metadata discovery FAILED for {}: {}", input.path, probed.error().plain()));
    co_return;
  }
  Findings found;
  found.probe = std::move(*probed);

  // Asked of each file ffprobe could read, audio-only ones included.
  const bool decodable = co_await decodable_in_process(input.path);
  if (!decodable)
    job_stderr_line(fmt::format("'{}' not directly decodable on this build/GPU -> proxy",
                                found.probe.video_codec.value_or("video")));
  found.proxy_needed = needs_proxy(found.probe, decodable, input.output_width, input.output_height) ||
                       (download && download->multichannel_needs_proxy && channels_need_proxy(found.probe));
  // Done before the first update, so the picture or peaks and the proxying mark reach the item
  // together.
  co_await find_picture_or_peaks(input, found, job_line);

  auto record = [&](MediaItem& item) { record_findings(item, input, found); };
  co_await record_in_library(app, *library, input.media_id, record);
  // Started only after the first update, so the item is already marked while the transcode runs.
  // The shared pointer in this frame keeps the library alive for the reference passed on.
  if (found.proxy_needed) co_await make_and_record_proxy(app, *library, input, download.has_value());
}

}  // namespace vorn::prep
