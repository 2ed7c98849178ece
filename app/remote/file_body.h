#pragma once
// The body of a media-file answer: an open file and the span of it to send. The server
// streams it in pieces read on the blocking pool, so a file is never loaded whole.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.h"
#include "core/runtime.h"

namespace vorn::remote {

inline constexpr std::size_t kFilePieceBytes = 64 * 1024;

class FileBody {
 public:
  // Takes the descriptor over.
  FileBody(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), next_(offset), left_(length) {}
  FileBody(FileBody&& o) noexcept : fd_(o.fd_), next_(o.next_), left_(o.left_) { o.fd_ = -1; }
  FileBody& operator=(FileBody&& o) noexcept;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody();

  std::uint64_t remaining() const { return left_; }
  // Fills the front of `buf` with the next bytes of the span (at most what is left) and
  // returns how many. A file that shrank under us ends the span early: an error, since
  // the answer's length was already promised.
  rt::Task<Result<std::size_t>> read(std::span<char> buf);

 private:
  int fd_ = -1;
  std::uint64_t next_ = 0;
  std::uint64_t left_ = 0;
};

}  // namespace vorn::remote
