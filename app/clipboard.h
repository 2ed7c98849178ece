#pragma once
#include <string>

#include "model/command.h"

namespace vorn {

// Puts the text on the desktop clipboard and on the primary selection, each from a
// detached thread of its own that serves the selection until another program takes it.
// Returns at once; failures (no display) are dropped silently.
void write_clipboard_text(std::string text);

// write_clipboard {text} -> null
Reply write_clipboard(AppState& st, const Args& args);

}  // namespace vorn
