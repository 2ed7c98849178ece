#pragma once
// The settings form's folder chooser: the desktop's own (the portal), zenity when the
// portal cannot be asked. The command stores nothing and takes no lock.
#include <optional>
#include <string>

#include "model/command.h"

namespace vorn::library {

// Asks the portal, then zenity when the portal fails, for one folder starting in `start`
// (not checked). Waits as long as the operator takes. The path as raw bytes, or nothing
// when the operator cancelled or no chooser could be shown; failures are logged.
rt::Task<std::optional<std::string>> choose_folder(std::optional<std::string> start);

// pick_directory {current?}: the chosen folder as text (bytes that are not UTF-8 become
// U+FFFD), or null.
rt::Task<Reply> pick_directory(AppState& st, Args args);

}  // namespace vorn::library
