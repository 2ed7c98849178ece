#pragma once
// An ffmpeg child of a plain thread that writes raw samples to its standard output. Whoever
// drops it, or gives up on it, leaves no child behind: it is killed and reaped.
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/process.h"

namespace vorn::engine {

class FloatPipe {
 public:
  // Starts argv with standard output piped and standard error discarded.
  static Result<FloatPipe> start(const std::vector<std::string>& argv);

  FloatPipe(FloatPipe&&) = default;
  FloatPipe& operator=(FloatPipe&&) = default;

  struct Chunk {
    std::string bytes;       // up to the size asked for; less only when the pipe ended
    bool ended = false;      // end of the pipe (or a read error) was reached
    bool abandoned = false;  // `abandon` said to stop while waiting for data
  };

  // Reads until `size` bytes are in, the pipe ends, or `abandon` (asked whenever no data
  // arrived for a short while) says the reader is no longer wanted.
  Chunk read(size_t size, const std::function<bool()>& abandon = {});

  // SIGKILL, then reap. Idempotent.
  void kill() { child_.kill(); }

  // Closes the pipe and waits for the child to end.
  void close_and_wait();

  pid_t pid() const { return child_.pid(); }

 private:
  explicit FloatPipe(Child c) : child_(std::move(c)) {}
  Child child_;
};

}  // namespace vorn::engine
