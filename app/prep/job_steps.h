#pragma once
// Steps the preparation jobs share: finding their item again after slow work, recording a
// change with the state-file write and the console event, and the "[vorn-cart] " lines that
// jobs write to standard error.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async_mutex.h"
#include "core/runtime.h"
#include "prep/metadata.h"
#include "model/records.h"
#include "model/state_file.h"
#include "shell/shell.h"

namespace vorn::prep {

inline constexpr std::string_view kMediaUpdatedEvent = "media-updated";
// The severity of the notification a failed job sends.
inline constexpr std::string_view kErrorSeverity = "error";

// "media-updated" with the media id as a JSON string; a failed emit is ignored.
void emit_media_updated(shell::Shell& app, std::string_view media_id);

// "[vorn-cart] {text}" and a line feed on standard error, in one write.
void job_stderr_line(std::string_view text);

// Width, height and frame rate of a proxy's picture onto its item (absent values clear).
void take_picture(MediaItem& item, const MediaProbe& probe);

// The peaks of `input`, or none when they cannot be extracted.
rt::Task<std::optional<std::vector<float>>> extract_peaks(std::string input);

// Under the library lock: `change` the item when it is still there, write the state file
// (its error ignored); then, with the lock released, emit "media-updated" with the id. An
// item removed meanwhile is not recreated, and the file and the event happen all the same.
// Give `change` as a named local capturing by reference.
template <class Change>
rt::Task<void> record_in_library(shell::Shell& app, AsyncLocked<State>& library, std::string_view media_id,
                                 Change change) {
  std::optional<StateWrite> write;
  {
    auto lib = co_await library.lock();
    if (MediaItem* item = find_media(*lib, media_id)) change(*item);
    write.emplace(request_state_write(*lib));
  }
  auto written = write->outcome();
  (void)co_await std::move(written);
  emit_media_updated(app, media_id);
}

}  // namespace vorn::prep
