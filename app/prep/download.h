#pragma once
// The download job of one link item: yt-dlp into the download folder, then the metadata,
// thumbnail and peaks of the downloaded file.
#include <memory>
#include <string>

#include "core/async_mutex.h"
#include "core/runtime.h"
#include "records.h"
#include "settings.h"
#include "shell/shell.h"

namespace vorn::prep {

rt::Task<void> download_job(shell::Shell& app, std::shared_ptr<AsyncLocked<State>> library, Settings settings,
                            std::string media_id, std::string source, MediaKind kind);

}  // namespace vorn::prep
