#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

bool is_valid_utf8(std::string_view s);

// Unicode White_Space (tabs, line ends, blanks, NEL, NBSP, the wide and ideographic spaces).
bool is_unicode_space(char32_t cp);
// The text without Unicode white space at either end. `s` must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view s);
// The pieces of `s` between runs of Unicode white space, none empty. `s` must be valid UTF-8.
std::vector<std::string_view> split_unicode_space(std::string_view s);

// A URL as logs and notices may show it: its user-info (what stands before the "@" of the
// authority) and its query (from "?" up to any "#") become "***", since either may carry a
// password or a token. A text without "://" is read as starting at the authority.
std::string mask_url(std::string_view url);
// `text` (a message or an error that may quote `url`) with every occurrence of the URL's
// user-info and query masked the same way.
std::string mask_url_in(std::string_view text, std::string_view url);

}  // namespace vorn
