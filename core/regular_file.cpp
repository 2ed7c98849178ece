/*
 * Opens files and reads them whole, checking the type on the open descriptor instead of the name,
 * so the path cannot be swapped between check and use. After a successful open_regular_file the
 * caller owns the descriptor; its failures close it first.
 */
#include "core/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vorn {

Error not_a_regular_file(mode_t mode) {
  if (S_ISDIR(mode)) return Error::from_errno(EISDIR);
  return Error("not a regular file");
}

Result<int> open_regular_file(const std::string& path, int flags, mode_t create_mode) {
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, create_mode);
  if (fd < 0) return Error::from_errno(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close() may overwrite errno, so it is saved first.
    const int err = errno;
    ::close(fd);
    return Error::from_errno(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return not_a_regular_file(st.st_mode);
  }
  // Clears O_NONBLOCK alone, so that flags the caller asked for, such as O_APPEND, stay set.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return Error::from_errno(err);
  }
  return fd;
}

Result<std::string> read_to_end(int fd) {
  std::string text;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno(errno);
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string> read_regular_file(const std::string& path) {
  auto fd = open_regular_file(path, O_RDONLY);
  if (!fd) return std::move(fd).error();
  auto text = read_to_end(*fd);
  ::close(*fd);
  return text;
}

}  // namespace vorn
