#pragma once
// The logger every part of the kvq output writes to, whichever thread it runs on.
#include "core/log.h"

namespace vorn::outputs {

spdlog::logger& kvq_log();

}  // namespace vorn::outputs
