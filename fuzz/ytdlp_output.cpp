// What yt-dlp prints about a link anyone may have put up: the info query's JSON and the
// download's progress lines. Steps are positive, numbered in order, and a link's
// password never survives redaction.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "core/text.h"
#include "prep/download.h"

using namespace vorn::prep;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string url = in.ConsumeRandomLengthString(128);
  std::string text = in.ConsumeRemainingBytesAsString();
  (void)read_video_info(text);
  ProgressSteps steps;
  uint64_t last = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (auto v = progress_value(line)) (void)progress_percent(*v);
    if (auto step = steps.on_line(line)) {
      if (!(step->fraction > 0.0f)) std::abort();  // never NaN, never negative
      if (step->sequence != last + 1) std::abort();
      last = step->sequence;
    }
    start = end + 1;
  }
  std::string shown = vorn::mask_url_in(text, url);
  // For a plain http(s) link with a user:password, the password never shows.
  bool plain = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
  auto at = url.find("://") + 3;
  auto host_at = url.find('@', at);
  if (plain && host_at != std::string::npos && std::count(url.begin(), url.end(), '@') == 1) {
    std::string userinfo = url.substr(at, host_at - at);
    bool simple = userinfo.size() >= 4 && userinfo.find(':') != std::string::npos &&
                  std::all_of(userinfo.begin(), userinfo.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == ':'; });
    // Masking takes the form the link gives it, "user:password@"; other words are left.
    if (simple && shown.find(userinfo + "@") != std::string::npos) std::abort();
  }
  return 0;
}
