/*
 * Runs ffmpeg work for a media item first and touches the shared library afterwards, so no library
 * lock taken here is held across a render or decode. Facts needed beforehand are read through
 * brief locks; results reach the item as a callback handed to record_in_library, which looks it up
 * by id.
 */
#include "prep/thumb_jobs.h"

#include <vector>

#include "prep/job_steps.h"
#include "prep/thumbnail.h"
#include "prep/waveform.h"

namespace vorn::prep {

namespace {

// Reads one fact of the item under a short hold of the library; false when it is gone.
template <class Fact>
rt::Task<bool> item_fact(AsyncLocked<State>& library, const std::string& media_id, Fact fact) {
  auto lib = co_await library.lock();
  const MediaItem* item = find_media(*lib, media_id);
  // The fact is evaluated before the guard is released at coroutine end, so no item pointer
  // outlives the lock.
  co_return item && fact(*item);
}

void record_thumbnail(MediaItem& item, const std::string& path) {
  item.thumbnail_path = path;
  item.thumbnail_version += 1;  // unsigned: wraps after 2^32 regenerations
}

}  // namespace

rt::Task<void> thumbnail_regen_job(shell::Shell& app, std::string media_id, std::string source,
                                   std::optional<double> duration_secs, std::string proxy_folder,
                                   std::string thumbnail_folder, std::shared_ptr<AsyncLocked<State>> library) {
  auto is_audio = [](const MediaItem& m) { return m.kind == MediaKind::local_audio; };
  // An item already gone reads as not audio, so the source gets a timed frame grab instead of a
  // cover art lookup.
  const bool audio = co_await item_fact(*library, media_id, is_audio);
  Result<std::string> made = co_await make_thumbnail(duration_secs, source, thumbnail_folder, media_id, audio);

  auto lacks_peaks = [](const MediaItem& m) { return !m.waveform_peaks && m.kind == MediaKind::local_audio; };
  std::optional<std::vector<float>> peaks;
  // Asked only after the render, under a fresh lock, so peaks stored meanwhile are not decoded
  // again.
  if (co_await item_fact(*library, media_id, lacks_peaks)) peaks = co_await extract_peaks(source);

  auto change = [&](MediaItem& item) {
    if (made) record_thumbnail(item, *made);
    else job_stderr_line(fmt::format("thumbnail regen failed: {}", made.error().plain()));
    if (peaks) {
      (void)write_peaks_cache(proxy_folder, media_id, *peaks);
      // Moving empties the local vector, so the cache write has to come first.
      item.waveform_peaks = std::move(*peaks);
    }
  };
  co_await record_in_library(app, *library, media_id, change);
}

rt::Task<void> thumbnail_at_job(shell::Shell& app, std::string media_id, std::string source,
                                std::string thumbnail_folder, double secs,
                                std::shared_ptr<AsyncLocked<State>> library) {
  Result<std::string> made = co_await make_thumbnail_at(source, thumbnail_folder, media_id, secs);
  if (!made) {
    job_stderr_line(fmt::format("generate_thumbnail_at failed: {}", made.error().plain()));
    co_return;
  }
  // Capturing by reference works because the coroutine frame keeps the result alive until the
  // await below finishes.
  auto change = [&made](MediaItem& item) { record_thumbnail(item, *made); };
  co_await record_in_library(app, *library, media_id, change);
}

}  // namespace vorn::prep
