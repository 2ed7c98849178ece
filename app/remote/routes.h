#pragma once
// The remote-control router: the access guard in front of everything, then one table of
// (path pattern, handler) rows. `dispatch` owns no socket: the server hands it a parsed
// request and the peer's address and writes out what it answers.
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.h"
#include "remote/address.h"
#include "remote/api_state.h"
#include "remote/file_body.h"
#include "remote/http/message.h"

namespace vorn::remote {

inline constexpr std::string_view kNotAuthorizedText = "Not authorized - approve this client in the VORN Ziru window\n";
inline constexpr std::string_view kForbiddenHostText = "Forbidden host\n";
inline constexpr std::string_view kCrossSiteText = "Cross-site request refused\n";
inline constexpr std::string_view kAllowedMethods = "GET, HEAD";
// The console's own origin: its page is served on this scheme.
inline constexpr std::string_view kConsoleOrigin = "vorn://localhost";

using Captures = std::vector<std::string>;
// A route's handler: its own view of the shared record, the request (for the routes that
// read headers) and the decoded path values in pattern order.
using RouteHandler = rt::Task<http::Response> (*)(const ApiState& api, const http::Request& req,
                                                  const Captures& values);

struct Outcome {
  Outcome() = default;
  explicit Outcome(http::Response r) : response(std::move(r)) {}

  http::Response response;
  // The client was refused (not approved, a foreign Host, another site's request): the
  // answer says "Connection: close" and the connection ends after it.
  bool refused = false;
  // A valid WebSocket opening: the server answers the handshake itself, then serves the
  // event feed on the connection from this sender (none: the feed ends at once).
  bool websocket = false;
  std::optional<EventSender> feed;
  // An admitted media file: `response` holds the headers (and an empty body), this the
  // bytes to stream after them.
  std::optional<FileBody> file;
};

// A route that may take the connection over or stream a file.
using TakeoverHandler = rt::Task<Outcome> (*)(const ApiState& api, const http::Request& req, const Captures& values);

// Guard, routing, method and value checks, then the handler. HEAD runs the GET handler;
// the server leaves the body out.
rt::Task<Outcome> dispatch(const http::Request& req, IpAddr peer, const ApiState& api);

// The guard alone: none when the request may go on, else the refusal. Whoever the peer is,
// the request must carry a Host that names this machine (no Host, an IP literal,
// "localhost", or the host name with or without ".local"), which defeats DNS rebinding,
// and must not come from another site's page (below). Only then does the address count: a
// loopback peer is admitted, any other must be approved. A request refused for its Host or
// its origin leaves no trace in the pending list.
std::optional<http::Response> api_access_guard(const http::Request& req, const IpAddr& peer, SharedAccessList& access);
bool host_names_this_machine(std::string_view host);

// Whether a browser names another origin than the API's own behind the request: an Origin,
// or failing that the origin of a Referer, that is neither the console's page nor
// "http://" and this request's Host. A request with neither header (controllers, curl) is
// nobody's page.
bool from_another_origin(const http::Request& req);
// The "scheme://host[:port]" of a URL or of an Origin value, lower case, without user-info
// and without the port 80 of an http address; none for "null" or a text that is no URL.
std::optional<std::string> origin_of(std::string_view url);

// Whether a browser says another site sent the request (Sec-Fetch-Site cross-site or
// same-site).
bool sent_by_another_site(const http::Request& req);
// A refusal of the guard or of a browser's foreign request: 403 with the text, and the
// connection closed after it.
Outcome refusal(std::string_view text);

// The control routes' replies: {"ok":true} and {"error":...,"ok":false}, both status 200.
http::Response json_ok();
http::Response json_error(std::string_view message);

// Scene routes.
rt::Task<http::Response> api_list_scenes(const ApiState& api, const http::Request& req, const Captures& values);
rt::Task<http::Response> api_list_scene_clips(const ApiState& api, const http::Request& req, const Captures& values);
rt::Task<http::Response> api_activate_scene(const ApiState& api, const http::Request& req, const Captures& values);

// The bodies of the scene replies, built from the library as it stands.
std::string scene_list_json(const State& lib);
// None when no scene has that id, or (failing that) that name ignoring ASCII case.
std::optional<std::string> scene_clips_json(const State& lib, std::string_view id_or_name);
// The text published to WebSocket clients after a scene change.
std::string scene_event_text(std::string_view scene_id);

}  // namespace vorn::remote
