#include "model/data_folder.h"

#include <cstdlib>

#include "core/text.h"

namespace vorn {

std::string app_data_dir() {
  const char* home = std::getenv("HOME");
  const std::string base = home && is_valid_utf8(home) ? home : "/tmp";
  return base + "/.local/share/vorn-ziru";
}

}  // namespace vorn
