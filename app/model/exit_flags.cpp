/*
 * Defines the exit flags: unconfirmed, with the job warning on.
 */
#include "model/exit_flags.h"

namespace vorn {

std::atomic<bool> EXIT_CONFIRMED{false};
std::atomic<bool> WARN_JOBS_AT_EXIT{true};

}  // namespace vorn
