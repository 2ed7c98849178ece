// Titler receiver announcements arrive from anyone on the network: the parser must only
// ever hand back a URL on the sender's own address, or nothing.
#include <arpa/inet.h>
#include <net/if.h>

#include <cstdlib>
#include <string_view>

#include "outbound/titler.h"

using namespace vorn::outbound;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  in_addr source{};
  // Loopback or a private address arriving on lo, so the arrival-link rule passes or fails
  // by input.
  source.s_addr = data[0] & 1 ? htonl(0x7F000001) : htonl(0x0A000002);
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  static const unsigned loopback = ::if_nametoindex("lo");
  auto url = announced_receiver(text, source, loopback);
  if (url) {
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &source, host, sizeof host);
    if (url->rfind(std::string("http://") + host + ":", 0) != 0) std::abort();
  }
  return 0;
}
