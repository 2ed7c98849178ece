#pragma once
// The control routes: fire a clip by id or by scene and clip name, stop or pause all three
// outputs, rewind or resume the local player. Every route answers {"ok":true} whatever the
// outputs, the titler, the webhooks or the player make of it; only a start by scene and
// clip name reports a name it cannot find.
//
// A start sends the console's kind of play request to the NDI output and to one kvq output
// (audio items as a Play on the audio output, not a Mix), publishes "play" to WebSocket
// clients, emits "api-play", starts the titler for a long clip and fires the "start"
// webhook. The reply waits for room in the output queues and for the webhook hand-out,
// never for an HTTP request.
#include <optional>
#include <string>
#include <string_view>

#include "outputs/handles.h"
#include "model/records.h"
#include "remote/routes.h"

namespace vorn::remote {

// "/start/{id}", "/start/{scene}/{clip}", "/start" (resume), "/stop", "/pause", "/rewind".
rt::Task<http::Response> api_start_by_id(const ApiState& api, const http::Request& req, const Captures& values);
rt::Task<http::Response> api_start_scene_clip(const ApiState& api, const http::Request& req, const Captures& values);
rt::Task<http::Response> api_resume(const ApiState& api, const http::Request& req, const Captures& values);
rt::Task<http::Response> api_stop(const ApiState& api, const http::Request& req, const Captures& values);
rt::Task<http::Response> api_pause(const ApiState& api, const http::Request& req, const Captures& values);
rt::Task<http::Response> api_rewind(const ApiState& api, const http::Request& req, const Captures& values);

// {"event":"play","id":...} for WebSocket clients, the id escaped.
std::string play_event_text(std::string_view id);
inline constexpr std::string_view kStopEventText = R"({"event":"stop"})";
// The console hears of a remote start and stop by these.
inline constexpr std::string_view kApiPlayEvent = "api-play";
inline constexpr std::string_view kApiStopEvent = "api-stop";
// The payload of "api-play": {"audioOnly":..,"id":..,"startSecs":..}.
std::string api_play_payload(const outputs::PlayRequest& request);

// The item "/start/{scene}/{clip}" names: the first scene whose name equals `scene`
// ignoring ASCII case, and inside it the first listed item whose name equals `clip` the
// same way. The error is the reply's text: "scene not found" or "clip not found".
struct SceneClipLookup {
  std::optional<MediaItem> item;
  std::string_view error;
};
SceneClipLookup find_scene_clip(const State& lib, std::string_view scene, std::string_view clip);

}  // namespace vorn::remote
