#pragma once
#include "shell/shell.h"

namespace vorn {

// Registers, in order: the close-request rule, the start-up routine, the preview stop on
// close, and the console command handler.
void register_app_handlers(shell::Shell& sh);

}  // namespace vorn
