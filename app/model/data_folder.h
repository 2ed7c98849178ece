#pragma once
#include <optional>
#include <string>

namespace vorn {

// Where the program keeps its files: {HOME}/.local/share/vorn-ziru, HOME read at each call;
// "/tmp" stands in for a HOME that is unset or not UTF-8. An empty HOME gives
// "/.local/share/vorn-ziru", and a HOME ending in "/" gives "//": joined as text.
std::string app_data_dir();
// The same folder when HOME names one (set and UTF-8); none otherwise, for a caller with a
// fallback of its own.
std::optional<std::string> home_data_dir();

}  // namespace vorn
