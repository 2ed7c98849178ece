#pragma once
// Webhooks: when a clip starts, pauses, stops or ends, every configured endpoint whose
// filter admits the clip gets one POST with its URL and body template filled in. The
// requests run as tasks of their own; their failures are logged under vorn_ziru::webhook
// and never reach whoever fired the event.
//
// Callers (remote control, the playback commands) do their own bookkeeping of the stored
// clip, then `co_await dispatch_webhook_event(library, clip_id, event)`, which returns once
// the requests are handed out.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async_mutex.h"
#include "core/runtime.h"
#include "model/records.h"
#include "shell/shell.h"

namespace vorn::outbound {

class HttpClient;

// The clip last started, for the events that name no clip (pause, stop). Process-wide.
void set_webhook_clip(std::string clip_id);
void clear_webhook_clip();
std::optional<std::string> webhook_clip();

// The values of one event, filled into each endpoint's templates.
struct WebhookContext {
  std::string event;
  std::string clip_name;
  std::string clip_id;
  std::string scene_name;  // the first scene holding the clip; empty when none does
  std::string scene_id;
  std::string lan_address;
  std::string clip_type;  // "audio-only" or "audio-video"
};

inline constexpr std::string_view kAudioOnly = "audio-only";
inline constexpr std::string_view kAudioVideo = "audio-video";

std::string_view clip_type_of(MediaKind kind);
bool filter_admits(EndpointFilter filter, std::string_view clip_type);

// The templates with every placeholder replaced, in the placeholders' fixed order, each
// replacement working on the result of the one before: in the URL each value is
// percent-encoded (unreserved bytes kept), in the body it is escaped as the inside of a
// JSON string (no quotes added).
// The placeholders, in that order.
std::vector<std::string_view> webhook_placeholders();
std::string fill_url(std::string_view url_template, const WebhookContext& ctx);
std::string fill_body(std::string_view body_template, const WebhookContext& ctx);

// One filled request for one endpoint; `label` names it in the log (the endpoint's name,
// or its URL with any password hidden).
struct WebhookRequest {
  std::string label;
  std::string target;
  std::string body;
};

// A request and the endpoint it waits for (what tells endpoints apart).
struct EndpointRequest {
  std::string endpoint;
  WebhookRequest request;
};

// Locks the library, hands out the requests for the event, unlocks.
rt::Task<void> dispatch_webhook_event(std::shared_ptr<AsyncLocked<State>> library, std::string clip_id,
                                      std::string event);
// The same on a library the caller holds locked. Nothing when there are no endpoints or
// no item has the id.
void dispatch_to_endpoints(const State& state, const std::string& clip_id, const std::string& event);
// The two halves of that: the requests filled from the library, then handed out, for a
// caller that reads the library before it knows the event will happen.
std::vector<EndpointRequest> endpoint_requests(const State& state, const std::string& clip_id,
                                               const std::string& event);
void hand_out(std::vector<EndpointRequest> requests);

// Requests waiting for one endpoint beyond the one on its way.
inline constexpr std::size_t kMaxWaitingPerEndpoint = 16;

// The requests of each endpoint go out one after the other, in event order. When more
// than the bound wait, the oldest is dropped with one log line, so endpoints that never
// answer cannot pile up tasks and memory during a show, nor hold up the others beyond
// one request each.
class WebhookQueues {
 public:
  explicit WebhookQueues(HttpClient& client, std::size_t max_waiting = kMaxWaitingPerEndpoint);
  // `endpoint`: what tells endpoints apart. Starts the endpoint's sender when it is idle.
  void enqueue(const std::string& endpoint, WebhookRequest request);

 private:
  struct Impl;
  static rt::Task<void> send_waiting(std::shared_ptr<Impl> impl, std::string endpoint);
  std::shared_ptr<Impl> impl_;
};

// The process's queues, over `webhook_http_client()`.
WebhookQueues& webhook_queues();

// One request: send it and log the outcome.
rt::Task<void> send_webhook(HttpClient& client, WebhookRequest request);

// "kvq-clip-ended": the payload is the clip id as a JSON string; anything else is ignored.
// The "end" webhook goes out for every clip that ends; the stored clip is emptied when it
// is the one that ended.
void clip_ended_webhook_listener(const std::shared_ptr<AsyncLocked<State>>& library, const std::string& payload);
void listen_for_clip_ends(shell::Shell& shell, std::shared_ptr<AsyncLocked<State>> library);
rt::Task<void> webhook_end_task(std::shared_ptr<AsyncLocked<State>> library, std::string clip_id);

// This machine's address on the route out (empty when there is none); worked out once.
const std::string& lan_address();

// The webhooks' own client (3 s connect, 5 s total, 4 at once).
HttpClient& webhook_http_client();

}  // namespace vorn::outbound
