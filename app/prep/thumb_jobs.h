#pragma once
// The two thumbnail jobs: `thumbnail_regen_job` makes an item's card picture again (and the
// peaks of an audio item that has none), `thumbnail_at_job` takes it from a chosen time.
// The picture keeps its path; a real new image raises thumbnail_version so the console
// reloads it. Failures only reach standard error.
#include <memory>
#include <optional>
#include <string>

#include "core/async_mutex.h"
#include "core/runtime.h"
#include "model/records.h"
#include "shell/shell.h"

namespace vorn::prep {

// Always saves and emits "media-updated", also when the picture could not be made.
rt::Task<void> thumbnail_regen_job(shell::Shell& app, std::string media_id, std::string source,
                                   std::optional<double> duration_secs, std::string proxy_folder,
                                   std::string thumbnail_folder, std::shared_ptr<AsyncLocked<State>> library);

// Saves and emits only on success; `secs` is used as given.
rt::Task<void> thumbnail_at_job(shell::Shell& app, std::string media_id, std::string source,
                                std::string thumbnail_folder, double secs, std::shared_ptr<AsyncLocked<State>> library);

}  // namespace vorn::prep
