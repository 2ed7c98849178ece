/*
 * Decides whether a request may become a WebSocket and tells the server which way it went. The
 * handler runs the refusal checks first, and the first check that fails supplies the reply. A
 * request that passes yields an Outcome with the takeover flag and the event feed; no frame is
 * read or sent here.
 */
#include "remote/ws.h"

#include <string>
#include <string_view>

namespace vorn::remote {

namespace {

// Whether any of the comma-separated tokens of any value equals `token` ignoring case.
bool has_token(const std::vector<std::string_view>& values, std::string_view token) {
  for (auto value : values) {
    // Walks one header value token by token: for "keep-alive, Upgrade" the first pass compares
    // "keep-alive" and cuts through the comma, the second trims " Upgrade" and matches.
    while (!value.empty()) {
      const auto comma = value.find(',');
      if (http::iequals(http::trim_ows(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

http::Response refuse(unsigned status, std::string_view text) { return http::Response::text(status, std::string(text)); }

}  // namespace

std::optional<http::Response> ws_handshake_refusal(const http::Request& req) {
  if (req.method != "GET") return refuse(405, "Request method must be `GET`");
  if (!has_token(req.header_values("Connection"), "upgrade"))
    return refuse(400, "Connection header did not include 'upgrade'");
  auto upgrade = req.header("Upgrade");
  if (!upgrade || !http::iequals(http::trim_ows(*upgrade), "websocket"))
    return refuse(400, "`Upgrade` header did not include 'websocket'");
  if (!req.header("Sec-WebSocket-Key")) return refuse(400, "`Sec-WebSocket-Key` header missing");
  auto version = req.header("Sec-WebSocket-Version");
  // Compared as one value, not as a list: "13" passes, "13, 8" is refused.
  if (!version || http::trim_ows(*version) != "13")
    return refuse(400, "`Sec-WebSocket-Version` header did not include '13'");
  return std::nullopt;
}

rt::Task<Outcome> api_ws_upgrade(const ApiState& api, const http::Request& req, const Captures&) {
  if (auto refused = ws_handshake_refusal(req)) co_return Outcome{std::move(*refused)};
  Outcome out;
  out.websocket = true;
  out.feed = api.events;
  co_return out;
}

}  // namespace vorn::remote
