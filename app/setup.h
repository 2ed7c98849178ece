#pragma once
#include "core/error.h"
#include "shell/shell.h"

namespace vorn {

// The start-up routine, run once by the shell from inside its event loop.
Status app_setup(shell::Shell& sh);

}  // namespace vorn
