#pragma once
// "/ws": the checks a WebSocket opening must pass before the server takes the connection
// over for the event feed, and the feed's limits.
#include <chrono>
#include <cstddef>
#include <optional>

#include "remote/routes.h"

namespace vorn::remote {

// Nothing a client sends is used, but it is read (so pings are answered and a Close gets
// its Close back); a message larger than this ends the connection.
inline constexpr std::size_t kWsReadMessageMax = 64 * 1024;
// How long the closing handshake may take before the connection is dropped.
inline constexpr std::chrono::seconds kWsCloseTimeout{5};
// A feed whose client has sent nothing (not even a pong) for half this time is pinged; one
// that stays silent after the ping until the next look, half this time later, is closed.
// A client that vanished with the network is so let go within this time, and one that
// reconnects cannot pile up dead feeds.
inline constexpr std::chrono::seconds kWsIdleTimeout{30};

// None when the request opens a WebSocket we take; else the refusal, checked in this
// order: method GET (405), a Connection token "upgrade", an Upgrade of "websocket", a
// Sec-WebSocket-Key, Sec-WebSocket-Version 13 (400 each), with their exact texts.
std::optional<http::Response> ws_handshake_refusal(const http::Request& req);

// The handler of "/ws": a refusal, or the takeover carrying a copy of the event sender.
// Another site's page never gets this far: the guard refuses its Origin.
rt::Task<Outcome> api_ws_upgrade(const ApiState& api, const http::Request& req, const Captures& values);

}  // namespace vorn::remote
