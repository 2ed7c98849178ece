#pragma once
// The remote-control server: an IPv4 listener and one task per connection that reads
// requests, hands them to `dispatch` and writes the answers. The HTTP library stays
// inside server.cpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/runtime.h"
#include "remote/api_state.h"
#include "remote/ws.h"

namespace vorn::remote {

// A request's header must arrive whole within this time of the connection opening or of
// the previous reply.
inline constexpr std::chrono::seconds kHeaderTimeout{30};
inline constexpr std::size_t kMaxHeaderBytes = 8 * 1024;  // larger: 431
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;   // larger: 413; bodies are read and dropped
// An answer (or a piece of a file, or an event) that the client does not take within this
// time ends the connection.
inline constexpr std::chrono::seconds kWriteTimeout{30};
inline constexpr std::size_t kMaxConnections = 512;       // more are accepted and closed at once
// Connections one address other than the local host may hold at once. One more is told so
// ("503 Service Unavailable" with kTooManyConnectionsText) before it is closed, as long as
// no more than kMaxBusyAnswers such answers are under way; past that it is closed at once.
inline constexpr std::size_t kMaxConnectionsPerAddress = 16;
inline constexpr std::size_t kMaxBusyAnswers = 32;
inline constexpr std::string_view kTooManyConnectionsText = "Too many connections from this address\n";
// Of the connection places, this many are only ever taken by the local host and approved
// clients: nobody waiting for approval can push the console or a controller out.
inline constexpr std::size_t kReservedConnections = 128;
inline constexpr int kListenBacklog = 128;
// Running out of descriptors or memory, or a connection that died before it was taken, is
// waited out rather than ending the server.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

struct ServerLimits {
  std::chrono::steady_clock::duration header_timeout = kHeaderTimeout;
  std::size_t max_header_bytes = kMaxHeaderBytes;
  std::size_t max_body_bytes = kMaxBodyBytes;
  std::chrono::steady_clock::duration write_timeout = kWriteTimeout;
  std::size_t max_connections = kMaxConnections;
  std::size_t max_per_address = kMaxConnectionsPerAddress;
  std::size_t reserved_connections = kReservedConnections;
  std::chrono::steady_clock::duration ws_idle_timeout = kWsIdleTimeout;
};

// A listening TCP socket (non-blocking, closed on exec, address reuse) on the IPv4
// address in dotted form and the port (0: any free port). Returns its descriptor.
Result<int> open_listener(const std::string& ipv4_address, std::uint16_t port);
// The port a listener is bound to.
std::uint16_t listener_port(int fd);

// Serves connections on the listener until the process ends; takes the descriptor over.
// Fails (a panic naming the error) only when accepting fails for good.
rt::Task<void> serve(int listener_fd, ApiState api, ServerLimits limits = {});

// The server task of the start-up routine: all IPv4 interfaces at `port`. A port that
// cannot be bound ends this task alone, with the panic "bind API listener: {error}".
rt::Task<void> api_server_task(ApiState api, std::uint16_t port);

}  // namespace vorn::remote
