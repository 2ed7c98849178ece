#pragma once
#include <memory>
#include <string>

#include "shell/shell.h"

namespace vorn {

// Where the log goes: {HOME}/.local/share/vorn-ziru/vorn-ziru.log when HOME is set and
// valid UTF-8, else the relative "vorn-ziru.log".
std::string log_file_path();

// The program's entry on a given shell: prepares the process, opens the log, installs the
// panic reporting, assembles the application and runs the shell's loop. Never returns.
[[noreturn]] void program_main(shell::Shell& shell);

}  // namespace vorn
