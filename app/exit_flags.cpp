// The exit rule's two process-wide flags live with the shared data, below every subsystem
// that sets them (quit_app, update_settings).
#include "exit_rule.h"

namespace vorn {

std::atomic<bool> EXIT_CONFIRMED{false};
std::atomic<bool> WARN_JOBS_AT_EXIT{true};

}  // namespace vorn
