// The remote-control server for the window tests, apart from their JSON names.
#include <cstdint>

#include "core/runtime.h"
#include "remote/server.h"

namespace vorn::testing {

std::uint16_t start_guarded_server() {
  rt::start();
  remote::ApiState api;
  api.library = std::make_shared<AsyncLocked<State>>(State{});
  api.events = remote::EventSender::create();
  api.access = std::make_shared<remote::SharedAccessList>();
  auto fd = remote::open_listener("127.0.0.1", 0);
  if (!fd) return 0;
  const auto port = remote::listener_port(*fd);
  rt::spawn(remote::serve(*fd, api));
  return port;
}

}  // namespace vorn::testing
