#pragma once
// Reading the "text/uri-list" of a drag: local files become paths; anything else stays a
// link for the web view's own handling.
#include <string>
#include <string_view>
#include <vector>

namespace vorn::shell {

struct UriList {
  std::vector<std::string> files;  // absolute paths, percent-decoded
  std::vector<std::string> links;  // every other entry, as written
};

// Entries are lines (CRLF or LF); blank lines and "#" comments are skipped. A file URI
// counts only with an empty host or "localhost"; one naming another machine is neither.
UriList parse_uri_list(std::string_view text);

// The payload of the file-drop event: {"paths":[...]}.
std::string file_drop_payload(const std::vector<std::string>& paths);

}  // namespace vorn::shell
