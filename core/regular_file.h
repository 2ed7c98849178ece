#pragma once
// Opening files the program was told to use at start-up (the state file, the access list,
// the log) without trusting what sits at the name: a FIFO would block the open or the
// read for ever, a device could answer anything. The open never waits (O_NONBLOCK), and
// anything but a regular file is refused like a file that cannot be read.
#include <fcntl.h>

#include <string>

#include "core/error.h"

namespace vorn {

// The error for a name that holds something other than a regular file: "Is a directory"
// for a folder, "not a regular file" for anything else.
Error not_a_regular_file(mode_t mode);

// open(2) with `flags` (O_CLOEXEC and O_NOCTTY added) that fails unless the descriptor is a
// regular file; the descriptor is blocking again when returned.
Result<int> open_regular_file(const std::string& path, int flags, mode_t create_mode = 0600);

// Everything left to read on the descriptor (which stays open).
Result<std::string> read_to_end(int fd);

// The whole content of a regular file.
Result<std::string> read_regular_file(const std::string& path);

}  // namespace vorn
