#pragma once
#include <string>
#include <string_view>

namespace vorn {

bool is_valid_utf8(std::string_view s);

}  // namespace vorn
