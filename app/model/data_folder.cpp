#include "model/data_folder.h"

#include <cstdlib>

#include "core/text.h"

namespace vorn {

namespace {
constexpr const char* kUnderHome = "/.local/share/vorn-ziru";
}

std::optional<std::string> home_data_dir() {
  const char* home = std::getenv("HOME");
  // An empty HOME names no folder: joined as text it would put everything under "/".
  if (!home || *home == '\0' || !is_valid_utf8(home)) return std::nullopt;
  return std::string(home) + kUnderHome;
}

std::string app_data_dir() { return home_data_dir().value_or(std::string("/tmp") + kUnderHome); }

std::string access_list_path() { return app_data_dir() + "/vorn-cart-acl.json"; }

}  // namespace vorn
