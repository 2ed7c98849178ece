// What a drag onto the window carries, and where the web view is asked to go: file
// entries are absolute paths, and the drop event's payload is always valid JSON.
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/nav_guard.h"
#include "shell/uri_list.h"
#include "shell/url.h"

using namespace vorn::shell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  UriList list = parse_uri_list(text);
  for (const auto& f : list.files) {
    if (f.empty() || f[0] != '/') std::abort();
  }
  std::string payload = file_drop_payload(list.files);
  if (!nlohmann::json::accept(payload)) std::abort();
  if (auto url = parse_url(text)) {
    (void)judge_navigation(*url);
    // Parsing what we wrote back out gives the same scheme and host, which the guard judges.
    // (The serialized text itself may differ for a host-less address whose path starts
    // with "//", which a browser writes with a "/." in front.)
    auto again = parse_url(url->serialized);
    if (!again || again->scheme != url->scheme || again->host != url->host) std::abort();
  }
  (void)percent_decode(text);
  return 0;
}
