#include "exit_rule.h"

namespace vorn {

// Until background jobs exist nothing holds a close back.
void on_close_requested(shell::Shell&, shell::WindowEvent&) {}
void stop_preview_on_close(shell::Shell&, shell::WindowEvent&) {}
void exit_request_handler(shell::RunEvent&) {}

}  // namespace vorn
