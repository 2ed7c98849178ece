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

}  // namespace vorn
