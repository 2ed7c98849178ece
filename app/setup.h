#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "model/records.h"
#include "shell/shell.h"

namespace vorn {

// The start-up routine, run once by the shell from inside its event loop.
Status app_setup(shell::Shell& sh);

struct ProxyResumeEntry {
  std::string media_id;
  std::string local_path;
};
// Items whose proxy was being made when the last run ended and whose file still exists.
std::vector<ProxyResumeEntry> proxies_to_resume(const std::vector<MediaItem>& media);

}  // namespace vorn
