#pragma once
#include "shell/shell.h"

namespace vorn {

// Window-event handlers: whether a close may go ahead, and stopping the local player.
void on_close_requested(shell::Shell& sh, shell::WindowEvent& ev);
void stop_preview_on_close(shell::Shell& sh, shell::WindowEvent& ev);
// The run-event callback of the event loop.
void exit_request_handler(shell::RunEvent& ev);

}  // namespace vorn
