/*
 * Writes the text to a uniquely named sibling of the target and carries one Status through the
 * steps, so the first failure skips the later ones and is what the caller gets. The sync must come
 * before the rename, or a crash could leave the name on unwritten data.
 */
#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vorn {

namespace {

Status write_fully(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (n == 0) return Error("failed to write whole buffer");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Status replace_file_atomically(const std::string& path, std::string_view text) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // Kept in the target's folder because rename cannot cross file systems. "conf/a.json" gives
  // "conf/.a.json.XXXXXX", and mkostemp fills in the X's in place.
  std::string temp = (slash == std::string::npos ? std::string() : dir + "/") + "." + base + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return Error::from_errno(errno);
  Status st = write_fully(fd, text);
  if (st && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) st = Error::from_errno(errno);
  if (st && ::fsync(fd) != 0) st = Error::from_errno(errno);
  // Runs even after a failure, to release the descriptor, but never replaces an earlier error.
  if (::close(fd) != 0 && st) st = Error::from_errno(errno);
  if (st && ::rename(temp.c_str(), path.c_str()) != 0) st = Error::from_errno(errno);
  if (!st) {
    ::unlink(temp.c_str());
    return st;
  }
  // The rename itself survives a power cut only once the folder is synced.
  const int dfd = ::open(slash == std::string::npos ? "." : (dir.empty() ? "/" : dir.c_str()),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace vorn
