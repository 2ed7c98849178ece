// The settings record, from the state file or update_settings: any text either reads to
// settings that write back out and read to the same text, or is refused.
#include <cstdlib>
#include <string_view>

#include "model/settings.h"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = read_settings(text);
  if (!s) return 0;
  std::string once = serialize_settings(*s);
  auto again = read_settings(once);
  if (!again) std::abort();
  if (serialize_settings(*again) != once) std::abort();
  return 0;
}
