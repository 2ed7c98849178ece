#pragma once
#include <string>

namespace vorn {

// Puts the text on the desktop clipboard and on the primary selection, each from a
// detached thread of its own that serves the selection until another program takes it.
// Returns at once; failures (no display) are dropped silently.
void write_clipboard_text(std::string text);

}  // namespace vorn
