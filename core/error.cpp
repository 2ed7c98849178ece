/*
 * Builds Error's texts: system messages with their number appended, and the context chain joined
 * from outermost to cause.
 */
#include "core/error.h"

#include <cstring>

namespace vorn {

Error Error::from_errno(int err) { return Error(std::system_category().message(err) + fmt::format(" (os error {})", err)); }

std::string Error::alternate() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

// A static, so plain() can return a reference even when the chain is empty.
const std::string& Error::empty_text() {
  static const std::string text = "unknown error";
  return text;
}

}  // namespace vorn
