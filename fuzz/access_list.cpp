// The access-list file and the addresses the approve/deny commands take: whatever the file
// holds, what we write from it reads back to the same set.
#include <cstdlib>
#include <string_view>

#include "remote/access.h"
#include "remote/address.h"

using namespace vorn::remote;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto set = parse_access_list_text(text);
  if (parse_access_list_text(access_list_file_text(set)) != set) std::abort();
  if (auto ip = parse_ip(text)) {
    auto back = parse_ip(to_text(*ip));
    if (!back || !(*back == *ip)) std::abort();
  }
  return 0;
}
