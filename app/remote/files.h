#pragma once
// "/files/{*path}": a library item's local file, proxy or thumbnail, and nothing else on
// the disk, whole or as one byte range.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/routes.h"

namespace vorn::remote {

// The media type by the extension of the file name, ignoring case;
// "application/octet-stream" for a name without one or with one not in the table.
std::string_view media_type_for(std::string_view path);

// What a Range header asks of a file of `length` bytes. An absent, unparsable or
// non-byte header asks for the whole file; two or more ranges cannot be satisfied.
struct RangeChoice {
  enum class Kind { whole, part, unsatisfiable };
  Kind kind = Kind::whole;
  std::uint64_t first = 0;  // part: the first and last byte, inclusive
  std::uint64_t last = 0;
};
RangeChoice choose_range(std::optional<std::string_view> header, std::uint64_t length);

// The real path of `path` (links followed, "." and ".." gone), or none when it does not
// resolve. A path holding a NUL byte never resolves (the C call would cut it there).
std::optional<std::string> resolve_path(const std::string& path);

// Every stored local, proxy and thumbnail path, in library order.
std::vector<std::string> library_file_paths(const State& lib);

// A requested path opened before anything is decided about it: a descriptor that names
// the file without reading it, what the file is, and its real path.
struct OpenedFile {
  OpenedFile() = default;
  OpenedFile(OpenedFile&& o) noexcept : fd(std::exchange(o.fd, -1)), info(o.info), real_path(std::move(o.real_path)) {}
  OpenedFile& operator=(OpenedFile&&) = delete;
  ~OpenedFile();

  int fd = -1;
  struct stat info {};
  std::string real_path;
};

// None unless the path (links followed) names an existing regular file. Blocking.
std::optional<OpenedFile> open_requested(const std::string& path);

// Whether the opened file is the file one of the stored paths names now, by identity and
// by real path. Blocking.
bool is_library_file(const OpenedFile& file, const std::vector<std::string>& stored);

// The answer for an admitted file: headers in `response`, the bytes in `file`; 404 (gone,
// unreadable) or 500 with empty bodies. Blocking.
Outcome file_answer(OpenedFile& file, const http::Request& req);

rt::Task<Outcome> api_serve_file(const ApiState& api, const http::Request& req, const Captures& values);

// Tests only: runs on the blocking pool between the opening of the file and its admission.
void set_file_admission_hook(void (*hook)(const std::string& real_path));

}  // namespace vorn::remote
