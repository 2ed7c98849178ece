#pragma once
#include <optional>
#include <string>

namespace vorn {

// Where the program keeps its files: {HOME}/.local/share/vorn-ziru, HOME read at each call;
// "/tmp" stands in for a HOME that is unset, empty or not UTF-8. A HOME ending in "/"
// gives "//": joined as text.
std::string app_data_dir();
// The same folder when HOME names one (set, not empty, UTF-8); none otherwise, for a caller with a
// fallback of its own.
std::optional<std::string> home_data_dir();

// {app_data_dir}/vorn-cart-acl.json: the remote-control access list.
std::string access_list_path();

}  // namespace vorn
