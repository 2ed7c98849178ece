/*
 * Decides who may ask, then which handler answers. A request passes the guard (Host, then Origin
 * and Referer, then the peer's address), is matched against the route table, and has its method,
 * its browser-reported site and its captured values checked before a handler runs. Each step can
 * end the request with its own status, so a handler sees only admitted GET or HEAD requests with
 * valid UTF-8 values. Refusals by the guard or the site check also mark the outcome so that the
 * connection is closed.
 */
#include "remote/routes.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "core/json_write.h"
#include "remote/files.h"
#include "remote/http/router.h"
#include "remote/preview_route.h"
#include "remote/transport.h"
#include "remote/ws.h"

namespace vorn::remote {

namespace {

// A row fills one of the two handler pointers and leaves the other null; dispatch looks at
// `takeover` first.
struct Route {
  http::PathPattern pattern;
  RouteHandler handler;  // null (and no takeover): not served yet, the path answers 404
  TakeoverHandler takeover;
  // Refused when a browser says another site asked for them: the routes that change what
  // goes to air or to the library (a web page could fire them with a blind GET), and the
  // event feed (CORS does not cover WebSockets, so a page could read it).
  bool control;

  bool served() const { return handler || takeover; }
};

// Built on first use and constant afterwards, so a pointer to a row stays valid. No two rows match
// the same path: "/start/{id}" and "/start/{scene}/{clip}" differ in their number of segments.
const std::vector<Route>& route_table() {
  static const std::vector<Route> table = [] {
    std::vector<Route> t;
    auto row = [&t](std::string_view pattern, RouteHandler h, bool control) {
      t.push_back(Route{http::PathPattern(pattern), h, nullptr, control});
    };
    auto takeover_row = [&t](std::string_view pattern, TakeoverHandler h, bool control) {
      t.push_back(Route{http::PathPattern(pattern), nullptr, h, control});
    };
    row("/start/{id}", api_start_by_id, true);
    row("/start/{scene}/{clip}", api_start_scene_clip, true);
    row("/start", api_resume, true);
    row("/scene/{name}", api_activate_scene, true);
    row("/list/scene", api_list_scenes, false);
    row("/list/scene/{id_or_name}", api_list_scene_clips, false);
    row("/stop", api_stop, true);
    row("/pause", api_pause, true);
    row("/rewind", api_rewind, true);
    takeover_row("/ws", api_ws_upgrade, true);
    row("/preview/frame", api_preview_frame, false);
    takeover_row("/files/{*path}", api_serve_file, false);
    return t;
  }();
  return table;
}

// True for an empty text too, so "localhost:" counts as a host with an empty port.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string this_host_name() {
  char buf[256] = {};
  // One byte is held back from the zeroed buffer, so the name ends in a NUL even if it was cut
  // short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

bool names_this_host(std::string_view name) {
  if (http::iequals(name, "localhost")) return true;
  const std::string host = this_host_name();
  if (host.empty()) return false;
  return http::iequals(name, host) || http::iequals(name, host + ".local");
}

bool is_v6_literal(std::string_view text) {
  auto ip = parse_ip(text);
  return ip && ip->family == IpAddr::Family::v6;
}

}  // namespace

// "same-origin", "none" and a missing header all pass; non-browser clients do not send it.
bool sent_by_another_site(const http::Request& req) {
  for (auto v : req.header_values("Sec-Fetch-Site"))
    if (http::iequals(v, "cross-site") || http::iequals(v, "same-site")) return true;
  return false;
}

Outcome refusal(std::string_view text) {
  Outcome out{http::Response::text(403, std::string(text))};
  out.refused = true;
  return out;
}

bool host_names_this_machine(std::string_view host) {
  if (host.empty()) return true;
  // The bracketed form: "[::1]:8080" gives the literal "::1" and the port "8080". Only an IPv6
  // address may stand in the brackets.
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && !(after.starts_with(':') && all_digits(after.substr(1)))) return false;
    return is_v6_literal(host.substr(1, close - 1));
  }
  std::string_view name = host;
  const auto colon = name.rfind(':');
  if (colon != std::string_view::npos) {
    // More than one colon cannot be a name with a port, so "::1" is read whole as an address.
    if (name.find(':') != colon) return is_v6_literal(name);  // a bare IPv6 literal
    if (!all_digits(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  return parse_ip(name).has_value() || names_this_host(name);
}

std::optional<std::string> origin_of(std::string_view url) {
  url = http::trim_ows(url);
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (char c : url.substr(0, sep))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  std::string out;
  out.reserve(sep + 3 + authority.size());
  for (char c : url.substr(0, sep + 3)) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char c : authority) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.starts_with("http://") && out.ends_with(":80")) out.resize(out.size() - 3);
  return out;
}

bool from_another_origin(const http::Request& req) {
  std::vector<std::string> own = {std::string(kConsoleOrigin)};
  for (auto host : req.header_values("Host"))
    if (auto o = origin_of("http://" + std::string(http::trim_ows(host)))) own.push_back(std::move(*o));
  auto foreign = [&own](std::string_view value) {
    auto o = origin_of(value);
    // A value without a readable origin, such as "null", counts as foreign.
    return !o || std::find(own.begin(), own.end(), *o) == own.end();
  };
  // Both headers are checked in full: a matching Origin does not excuse a foreign Referer.
  for (auto name : {"Origin", "Referer"})
    for (auto value : req.header_values(name))
      if (foreign(value)) return true;
  return false;
}

std::optional<http::Response> api_access_guard(const http::Request& req, const IpAddr& peer, SharedAccessList& access) {
  for (auto host : req.header_values("Host"))
    if (!host_names_this_machine(host)) return http::Response::text(403, std::string(kForbiddenHostText));
  if (from_another_origin(req)) return http::Response::text(403, std::string(kCrossSiteText));
  // The order matters: a loopback peer is admitted without consulting the access list.
  if (is_loopback(peer) || admit_remote_peer(access, peer)) return std::nullopt;
  return http::Response::text(403, std::string(kNotAuthorizedText));
}

rt::Task<Outcome> dispatch(const http::Request& req, IpAddr peer, const ApiState& api) {
  // Without an access list nobody can be approved, so everyone is refused, loopback included.
  if (!api.access) co_return refusal(kNotAuthorizedText);
  if (auto refused = api_access_guard(req, peer, *api.access)) {
    Outcome out{std::move(*refused)};
    out.refused = true;
    co_return out;
  }

  const std::string_view path = http::path_of(req.target);
  std::vector<std::string_view> raw;
  const Route* route = nullptr;
  // `raw` is refilled by each attempt, so the loop must stop at the match for the captures to
  // belong to `route`. They point into req.target.
  for (const auto& r : route_table()) {
    if (r.served() && r.pattern.match(path, raw)) {
      route = &r;
      break;
    }
  }
  if (!route) co_return Outcome{http::Response::empty(404)};
  // Checked after routing: an unknown path answers 404 whatever the method, a known one 405.
  if (req.method != "GET" && req.method != "HEAD") {
    auto res = http::Response::empty(405);
    res.headers.push_back({"Allow", std::string(kAllowedMethods)});
    co_return Outcome{std::move(res)};
  }
  if (route->control && sent_by_another_site(req)) co_return refusal(kCrossSiteText);
  // The decoded copies live in this coroutine's frame, so the references given to a handler hold
  // until it finishes.
  auto values = http::decode_captures(raw);
  if (!values) co_return Outcome{http::Response::text(400, "Invalid URL: a path value is not valid UTF-8\n")};
  if (route->takeover) co_return co_await route->takeover(api, req, *values);
  http::Response res = co_await route->handler(api, req, *values);
  co_return Outcome{std::move(res)};
}

http::Response json_ok() { return http::Response::json(R"({"ok":true})"); }

// The status stays 200, so a client has to read "ok" to notice the failure.
http::Response json_error(std::string_view message) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("error", message);
  w.field("ok", false);
  w.end_object();
  return http::Response::json(std::move(out));
}

}  // namespace vorn::remote
