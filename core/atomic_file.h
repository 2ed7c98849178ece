#pragma once
// Whole-file replacement that a crash cannot tear: a temporary file beside the target is
// written, synced, made 0600 and renamed over the name, so a reader sees the old text or
// the new one whole. Whatever sits at the name (a link included) is replaced, never
// written through.
#include <string>
#include <string_view>

#include "core/error.h"

namespace vorn {

// Errors carry the operating system's text; on failure the old file is untouched and no
// temporary file is left behind.
Status replace_file_atomically(const std::string& path, std::string_view text);

}  // namespace vorn
