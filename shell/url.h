#pragma once
// A URL parsed the way a browser parses one (the WHATWG URL Standard, for absolute
// addresses): lower-cased scheme, the host of special schemes lower-cased and IPv4 forms
// normalised, default ports dropped, "/" as the path of a special address without one.
// The web view hands us addresses it has already parsed this way; parsing them again
// gives their parts without a second opinion on what they mean.
#include <optional>
#include <string>
#include <string_view>

namespace vorn::shell {

struct Url {
  std::string scheme;               // lower case, without ':'
  std::optional<std::string> host;  // absent for "about:blank", "data:..."; "" for "file:///x"
  std::string serialized;           // the whole address written back out
};

// Absent when the text is no absolute URL.
std::optional<Url> parse_url(std::string_view text);

// Decodes %XX escapes; a malformed escape stays as it is.
std::string percent_decode(std::string_view s);

}  // namespace vorn::shell
