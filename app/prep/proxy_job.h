#pragma once
// The two proxy jobs: `proxy_job` makes an item's missing proxy, `proxy_regen_job` throws the
// proxy away and makes it again. Both record the result on the item, clear its proxying flag,
// save, emit "media-updated" and tell the operator of a failure ("vorn-notify", source Proxy).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async_mutex.h"
#include "core/runtime.h"
#include "model/records.h"
#include "model/settings.h"
#include "shell/shell.h"

namespace vorn::prep {

// Uses proxy_media_path, proxy_encoder, output_width and output_height of the settings copy.
// A failure keeps the item's earlier proxy_path.
rt::Task<void> proxy_job(shell::Shell& app, std::shared_ptr<AsyncLocked<State>> library, Settings settings,
                         std::string media_id, std::string local_path);

// Deletes `old_proxy` first, unless another item still records that file (proxies named after
// their file's stem by earlier versions may be shared). Also refreshes the item's waveform
// peaks and their cache file. A failure clears proxy_path.
rt::Task<void> proxy_regen_job(shell::Shell& app, std::string media_id, std::string local_path,
                               std::string proxy_folder, std::string encoder, std::optional<std::string> old_proxy,
                               std::shared_ptr<AsyncLocked<State>> library, uint32_t width, uint32_t height);

}  // namespace vorn::prep
