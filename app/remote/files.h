#pragma once
// "/files/{*path}": a library item's local file, proxy or thumbnail, and nothing else on
// the disk, whole or as one byte range.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// Whether the resolved path is what one of the stored paths resolves to now. Blocking.
bool is_library_file(const std::string& resolved, const std::vector<std::string>& stored);

// The answer for an admitted, resolved path: headers in `response`, the bytes in `file`;
// 404 (gone, unreadable, not a regular file) or 500 with empty bodies. Blocking.
Outcome file_answer(const std::string& resolved, const http::Request& req);

rt::Task<Outcome> api_serve_file(const ApiState& api, const http::Request& req, const Captures& values);

// Tests only: runs on the blocking pool between admission and the opening of the file.
void set_file_open_hook(void (*hook)(const std::string& resolved));

}  // namespace vorn::remote
