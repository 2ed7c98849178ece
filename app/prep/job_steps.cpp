#include "prep/job_steps.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/json_write.h"
#include "prep/waveform.h"

namespace vorn::prep {

void emit_media_updated(shell::Shell& app, std::string_view media_id) {
  std::string payload;
  json::append_string(payload, media_id);
  try {
    app.emit(kMediaUpdatedEvent, payload);
  } catch (...) {
    // No window (or a closing one): the console refreshes on its next event.
  }
}

void job_stderr_line(std::string_view text) {
  std::string line = "[vorn-cart] ";
  line.append(text);
  line += '\n';
  // Whole lines at once, so lines of jobs running side by side never interleave.
  for (std::string_view rest(line); !rest.empty();) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

rt::Task<std::optional<std::vector<float>>> extract_peaks(std::string input) {
  auto peaks = co_await extract_waveform_peaks(std::move(input));
  if (!peaks) co_return std::nullopt;
  co_return std::move(*peaks);
}

void take_picture(MediaItem& item, const MediaProbe& probe) {
  item.width = probe.width;
  item.height = probe.height;
  item.fps_num = probe.fps_num ? std::optional<int32_t>(static_cast<int32_t>(*probe.fps_num)) : std::nullopt;
  item.fps_den = probe.fps_den ? std::optional<int32_t>(static_cast<int32_t>(*probe.fps_den)) : std::nullopt;
}

}  // namespace vorn::prep
