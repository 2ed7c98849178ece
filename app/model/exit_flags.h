#pragma once
// The exit rule's two process-wide flags, below every subsystem that sets them (quit_app,
// update_settings); the rule that reads them is exit_rule.h.
#include <atomic>

namespace vorn {

// Set by quit_app only, never reset.
extern std::atomic<bool> EXIT_CONFIRMED;
// Mirrors the setting warn_jobs_at_exit, so the handlers need no lock.
extern std::atomic<bool> WARN_JOBS_AT_EXIT;

}  // namespace vorn
