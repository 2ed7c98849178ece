#include "engine/audio_pipe.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vorn::engine {
namespace {

// How often a reader waiting on a silent child checks whether it is still wanted.
constexpr int kAbandonCheckMs = 50;

}  // namespace

Result<FloatPipe> FloatPipe::start(const std::vector<std::string>& argv) {
  ChildOptions opts;
  opts.argv = argv;
  // ffmpeg reads keystrokes from its standard input ("q" stops it): never hand it ours.
  opts.in = ChildStream::Null;
  opts.out = ChildStream::Pipe;
  opts.err = ChildStream::Null;
  auto child = Child::spawn(opts);
  if (!child) return std::move(child).error();
  return FloatPipe(std::move(*child));
}

FloatPipe::Chunk FloatPipe::read(size_t size, const std::function<bool()>& abandon) {
  Chunk c;
  c.bytes.resize(size);
  size_t got = 0;
  const int fd = child_.has_stdout() ? child_.stdout_pipe().native_handle() : -1;
  while (got < size) {
    if (fd < 0) {
      c.ended = true;
      break;
    }
    if (abandon) {
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, kAbandonCheckMs);
      if (ready < 0 && errno != EINTR) {
        c.ended = true;
        break;
      }
      if (ready <= 0) {
        if (abandon()) {
          c.abandoned = true;
          break;
        }
        continue;
      }
    }
    ssize_t n = ::read(fd, c.bytes.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      c.ended = true;
      break;
    }
    got += static_cast<size_t>(n);
  }
  c.bytes.resize(got);
  return c;
}

void FloatPipe::close_and_wait() {
  if (child_.has_stdout()) {
    boost::system::error_code ec;
    child_.stdout_pipe().close(ec);
  }
  child_.wait_blocking();
}

}  // namespace vorn::engine
