#pragma once
// The real server on a free port (of loopback unless told), serving the small library of
// api_fixture.h.
#include "api_fixture.h"
#include "remote/server.h"

namespace vorn::remote::test {

struct LiveServer {
  Api a;
  std::uint16_t port = 0;
  int listener = -1;

  explicit LiveServer(ServerLimits limits = {}, State lib = fixture_library(), const char* address = "127.0.0.1")
      : a(std::move(lib)) {
    rt::start();
    auto fd = open_listener(address, 0);
    EXPECT_TRUE(fd) << (fd ? "" : fd.error().plain());
    listener = fd ? *fd : -1;
    port = listener_port(listener);
    rt::spawn(serve(listener, a.api, limits));
  }
};

}  // namespace vorn::remote::test
