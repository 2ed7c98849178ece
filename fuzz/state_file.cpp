// The state file as another program (or a torn disk) may have left it, and the single
// records the commands read. A text that reads must write back out and read again to the
// same text: what we save is always what we can load.
#include <cstdlib>
#include <string_view>

#include "model/records.h"
#include "model/state_file.h"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto st = read_state(text)) {
    std::string once = state_file_text(*st);
    auto again = read_state(once);
    if (!again) std::abort();
    if (state_file_text(*again) != once) std::abort();
  }
  if (auto item = read_media_item(text)) {
    auto back = read_media_item(media_item_to_json(*item));
    if (!back) std::abort();
  }
  (void)read_scene(text);
  (void)read_endpoint(text);
  return 0;
}
