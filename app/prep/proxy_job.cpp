#include "prep/proxy_job.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "model/notify.h"
#include "prep/job_steps.h"
#include "prep/metadata.h"
#include "prep/proxy.h"
#include "prep/waveform.h"

namespace vorn::prep {

namespace {

constexpr std::string_view kProxySource = "Proxy";

// The picture of a finished proxy; a probe that fails counts as none.
rt::Task<std::optional<MediaProbe>> probe_proxy(const Result<std::string>& made) {
  if (!made) co_return std::nullopt;
  auto probe = co_await probe_media_metadata(*made);
  if (!probe) co_return std::nullopt;
  co_return std::move(*probe);
}

void record_proxy(MediaItem& item, const std::string& path, const std::optional<MediaProbe>& probe) {
  item.proxy_path = path;
  // An audio proxy has no picture; the item keeps what it had.
  if (probe && !probe->audio_only) take_picture(item, *probe);
}

bool recorded_by_another_item(const State& state, const std::string& media_id, const std::string& path) {
  for (const auto& m : state.media)
    if (m.id != media_id && m.proxy_path == path) return true;
  return false;
}

}  // namespace

rt::Task<void> proxy_job(shell::Shell& app, std::shared_ptr<AsyncLocked<State>> library, Settings settings,
                         std::string media_id, std::string local_path) {
  Result<std::string> made = co_await make_proxy(media_id, local_path, settings.proxy_media_path,
                                                 settings.proxy_encoder, settings.output_width, settings.output_height);
  std::optional<MediaProbe> probe = co_await probe_proxy(made);
  if (!made) emit_notify(app, kProxySource, kErrorSeverity, "Proxy generation failed: " + made.error().alternate());

  auto change = [&made, &probe](MediaItem& item) {
    if (made) record_proxy(item, *made, probe);
    item.proxying = false;
  };
  co_await record_in_library(app, *library, media_id, change);
}

rt::Task<void> proxy_regen_job(shell::Shell& app, std::string media_id, std::string local_path,
                               std::string proxy_folder, std::string encoder, std::optional<std::string> old_proxy,
                               std::shared_ptr<AsyncLocked<State>> library, uint32_t width, uint32_t height) {
  // The old proxy stays on air until its successor is whole: a failed or cancelled
  // regeneration leaves it as it was.
  Result<std::string> made =
      co_await make_proxy(media_id, local_path, proxy_folder, encoder, width, height, ProxyReuse::Never);
  std::optional<std::vector<float>> peaks = co_await extract_peaks(local_path);
  std::optional<MediaProbe> probe = co_await probe_proxy(made);

  // Asked for under the lock, awaited after it: a fire waits for neither the text nor the disk.
  std::optional<StateWrite> write;
  {
    auto lib = co_await library->lock();
    if (MediaItem* item = find_media(*lib, media_id)) {
      if (made) {
        job_stderr_line(fmt::format("proxy regenerated: {}", *made));
        record_proxy(*item, *made, probe);
      } else {
        const std::string& why = made.error().plain();
        job_stderr_line(fmt::format("proxy regeneration FAILED for {}: {}", local_path, why));
        emit_notify(app, kProxySource, kErrorSeverity,
                    fmt::format("Proxy generation failed for {}: {}", item->name, why));
      }
      if (peaks) {
        (void)write_peaks_cache(proxy_folder, media_id, *peaks);
        item->waveform_peaks = std::move(*peaks);
      }
      item->proxying = false;
    }
    // A proxy under another name (an older naming) is replaced, unless another item plays it.
    if (made && old_proxy && *old_proxy != *made && !recorded_by_another_item(*lib, media_id, *old_proxy) &&
        ::unlink(old_proxy->c_str()) != 0)
      job_stderr_line(fmt::format("could not remove old proxy {}: {}", *old_proxy, Error::from_errno(errno).plain()));
    write.emplace(request_state_write(*lib));
  }
  (void)co_await write->outcome();
  emit_media_updated(app, media_id);
}

}  // namespace vorn::prep
