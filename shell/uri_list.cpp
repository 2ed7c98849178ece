/*
 * Turns dropped "text/uri-list" text into local paths and links, and packs paths as JSON. Each
 * line is trimmed, then sorted by its scheme; a file URI's host is judged before its path is
 * decoded. Entries that fail a check are dropped without an error.
 */
#include "shell/uri_list.h"

#include <nlohmann/json.hpp>

#include "shell/url.h"

namespace vorn::shell {
namespace {

// `prefix` must be lower case already, since only `s` is folded.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

UriList parse_uri_list(std::string_view text) {
  UriList out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without the npos test, `nl + 1` would wrap to 0 and the loop would never end.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;

    if (!starts_with_nocase(line, "file:")) {
      out.links.emplace_back(line);
      continue;
    }
    std::string_view rest = line.substr(5);
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      size_t slash = rest.find('/');
      if (slash == std::string_view::npos) continue;
      std::string_view host = rest.substr(0, slash);
      if (!host.empty() && !starts_with_nocase(host, "localhost")) continue;
      if (host.size() > 9) continue;  // "localhostx" names another machine
      rest = rest.substr(slash);
    }
    if (rest.empty() || rest.front() != '/') continue;
    // A query or fragment has no part in a file's name.
    rest = rest.substr(0, rest.find_first_of("?#"));
    // Decoding follows the cut, so an escaped "#" or "?" stays in the name: "/a%23b?x" gives
    // "/a#b".
    std::string path = percent_decode(rest);
    if (path.find('\0') != std::string::npos) continue;
    out.files.push_back(std::move(path));
  }
  return out;
}

std::string file_drop_payload(const std::vector<std::string>& paths) {
  nlohmann::json j = {{"paths", paths}};
  // Decoded paths can hold bytes that are not UTF-8; `replace` substitutes U+FFFD where the
  // default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vorn::shell
