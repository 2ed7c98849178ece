#pragma once
// The proxy job of one item: a proxy at the output size when the item needs one.
#include <memory>
#include <string>

#include "core/async_mutex.h"
#include "core/runtime.h"
#include "records.h"
#include "settings.h"
#include "shell/shell.h"

namespace vorn::prep {

rt::Task<void> proxy_job(shell::Shell& app, std::shared_ptr<AsyncLocked<State>> library, Settings settings,
                         std::string media_id, std::string local_path);

}  // namespace vorn::prep
