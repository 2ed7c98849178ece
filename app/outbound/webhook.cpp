/*
 * Turns a clip event into HTTP POSTs for the endpoints whose filter admits the clip. The clip's
 * values are read from the library into a context, each endpoint's URL and body templates are
 * filled from it, and the finished requests go to process-wide queues. Each busy endpoint has one
 * sender task, which takes its requests in order and ends when none are left. Filling and queuing
 * need the library locked; sending does not, so a slow endpoint never holds that lock. Ended clips
 * come in through a shell listener, which clears the stored clip id if it matches before it starts
 * the same path.
 */
#include "outbound/webhook.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/json_write.h"
#include "core/locked.h"
#include "core/log.h"
#include "outbound/http_client.h"

namespace vorn::outbound {
namespace {

spdlog::logger& webhook_log() {
  static auto l = log::get("vorn_ziru::webhook");
  return *l;
}

// Allocated once and never freed, so a task still running at process exit can go on using it.
Locked<std::optional<std::string>>& stored_clip() {
  static auto* cell = new Locked<std::optional<std::string>>();
  return *cell;
}

// In the order in which they are replaced.
struct Placeholder {
  std::string_view text;
  // A pointer to the member lets the one loop in fill read any of these values from a context.
  std::string WebhookContext::*value;
};
// Values put into a URL have their braces encoded as %7B and %7D, so no later entry can match
// within such a value.
constexpr Placeholder kPlaceholders[] = {
    {"{{CLIP_NAME}}", &WebhookContext::clip_name},     {"{{CLIP_UUID}}", &WebhookContext::clip_id},
    {"{{SCENE_HUMAN_NAME}}", &WebhookContext::scene_name}, {"{{SCENE_UUID}}", &WebhookContext::scene_id},
    {"{{VORN_IP}}", &WebhookContext::lan_address},    {"{{EVENT_TYPE}}", &WebhookContext::event},
    {"{{CLIP_TYPE}}", &WebhookContext::clip_type},
};

// Every occurrence in `text` (not in what was put in) replaced by `with`.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // `what` must not be empty: an empty match would leave `from` where it was and the loop below
  // would never end.
  std::size_t at = text.find(what);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size() + with.size());
  std::size_t from = 0;
  for (; at != std::string::npos; at = text.find(what, from)) {
    out.append(text, from, at - from);
    out += with;
    from = at + what.size();
  }
  out.append(text, from);
  text = std::move(out);
}

// Works byte by byte, so a UTF-8 letter becomes several escapes: é (C3 A9) gives %C3%A9 and a
// space gives %20. The reserve covers the worst case of three characters for each byte.
std::string percent_encoded(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (const char ch : value) {
    // A plain char may be negative, which would make the shift below index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// append_string writes the value with its surrounding quotes, and the first and last characters
// are cut off again because the template brings its own. An empty value comes out as "" and leaves
// nothing.
std::string json_string_inside(std::string_view value) {
  std::string quoted;
  json::append_string(quoted, value);
  return quoted.substr(1, quoted.size() - 2);
}

// `encode` runs only for placeholders still present in the text at their turn, so unused values
// cost no encoding.
template <class Encode>
std::string fill(std::string_view tmpl, const WebhookContext& ctx, Encode encode) {
  std::string text(tmpl);
  for (const auto& p : kPlaceholders) {
    if (text.find(p.text) != std::string::npos) replace_all(text, p.text, encode(ctx.*p.value));
  }
  return text;
}

// True for an empty string too. The range from \t to \r covers tab, newline, vertical tab, form
// feed and carriage return, whatever the locale.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

std::string find_lan_address() {
  // Connecting a UDP socket sends nothing; it only makes the system pick the route out.
  // The target is a documentation address: any routable one serves.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string result;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  ::inet_pton(AF_INET, "192.0.2.1", &target.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Binding to the zero address leaves the choice of address to the system, connect makes that
  // choice by route, and getsockname reads it back. The first failure skips the rest, so without a
  // route the result stays empty.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) result = text;
  }
  ::close(fd);
  return result;
}

}  // namespace

void set_webhook_clip(std::string clip_id) { stored_clip().set(std::move(clip_id)); }
void clear_webhook_clip() { stored_clip().set(std::nullopt); }
std::optional<std::string> webhook_clip() { return stored_clip().get(); }

// Every kind other than local_audio counts as audio-video.
std::string_view clip_type_of(MediaKind kind) { return kind == MediaKind::local_audio ? kAudioOnly : kAudioVideo; }

bool filter_admits(EndpointFilter filter, std::string_view clip_type) {
  switch (filter) {
    case EndpointFilter::both: return true;
    case EndpointFilter::video_only: return clip_type == kAudioVideo;
    case EndpointFilter::audio_only: return clip_type == kAudioOnly;
  }
  // Reached only by a value outside the enumerators, which admits nothing.
  return false;
}

std::vector<std::string_view> webhook_placeholders() {
  std::vector<std::string_view> out;
  for (const auto& p : kPlaceholders) out.push_back(p.text);
  return out;
}

std::string fill_url(std::string_view url_template, const WebhookContext& ctx) {
  return fill(url_template, ctx, percent_encoded);
}

std::string fill_body(std::string_view body_template, const WebhookContext& ctx) {
  return fill(body_template, ctx, json_string_inside);
}

rt::Task<void> dispatch_webhook_event(std::shared_ptr<AsyncLocked<State>> library, std::string clip_id,
                                      std::string event) {
  auto state = co_await library->lock();
  dispatch_to_endpoints(*state, clip_id, event);
}

void dispatch_to_endpoints(const State& state, const std::string& clip_id, const std::string& event) {
  hand_out(endpoint_requests(state, clip_id, event));
}

// Only reads `state`, and copies what it needs into the requests, so the result stays valid after
// the library is unlocked.
std::vector<EndpointRequest> endpoint_requests(const State& state, const std::string& clip_id,
                                               const std::string& event) {
  std::vector<EndpointRequest> out;
  if (state.endpoints.empty()) return out;
  const auto item = std::find_if(state.media.begin(), state.media.end(), [&](const MediaItem& m) { return m.id == clip_id; });
  if (item == state.media.end()) return out;
  WebhookContext ctx;
  ctx.event = event;
  ctx.clip_name = item->name;
  ctx.clip_id = item->id;
  // A clip may sit in several scenes; the first in library order gives the name and id.
  for (const Scene& s : state.scenes) {
    if (std::find(s.media_ids.begin(), s.media_ids.end(), clip_id) != s.media_ids.end()) {
      ctx.scene_name = s.name;
      ctx.scene_id = s.id;
      break;
    }
  }
  ctx.lan_address = lan_address();
  ctx.clip_type = std::string(clip_type_of(item->kind));
  for (const Endpoint& ep : state.endpoints) {
    if (!filter_admits(ep.filter, ctx.clip_type)) continue;
    WebhookRequest request;
    request.target = fill_url(ep.url, ctx);
    // Tested after filling, because a template such as {{SCENE_UUID}} alone turns empty for a clip
    // in no scene.
    if (blank(request.target)) continue;
    request.label = ep.name.empty() ? redact_url(request.target) : ep.name;
    request.body = fill_body(ep.body, ctx);
    // The key uses the URL template, not the filled target, so events of different clips share one
    // queue. An endpoint whose URL is edited gets a new queue.
    out.push_back(EndpointRequest{ep.id + '\n' + ep.url, std::move(request)});
  }
  return out;
}

void hand_out(std::vector<EndpointRequest> requests) {
  for (auto& r : requests) webhook_queues().enqueue(r.endpoint, std::move(r.request));
}

rt::Task<void> send_webhook(HttpClient& client, WebhookRequest request) {
  // Only the body is moved out; label and target are still needed for the log lines below.
  auto post = client.post(request.target, "application/json", std::move(request.body));
  const Result<int> status = co_await std::move(post);
  if (!status) {
    webhook_log().warn("webhook '{}': POST failed: {}", request.label, status.error().plain());
  } else if (*status < 200 || *status > 299) {
    webhook_log().warn("webhook '{}': {} from {}", request.label, status_text(*status), redact_url(request.target));
  }
}

struct WebhookQueues::Impl {
  Impl(HttpClient& c, std::size_t max) : client(&c), max_waiting(max) {}
  HttpClient* client;
  std::size_t max_waiting;
  std::mutex mu;
  // An endpoint is here exactly while its sender runs.
  std::map<std::string, std::deque<WebhookRequest>> waiting;
};

WebhookQueues::WebhookQueues(HttpClient& client, std::size_t max_waiting)
    : impl_(std::make_shared<Impl>(client, max_waiting)) {}

// The presence of a map entry decides whether a sender is started. The request is queued first and
// the bound applied after, so with a bound of 16 a seventeenth waiting request pushes out the
// first. The one being sent has already left the deque and does not count.
void WebhookQueues::enqueue(const std::string& endpoint, WebhookRequest request) {
  std::optional<WebhookRequest> dropped;
  bool start = false;
  std::size_t now_waiting = 0;
  {
    std::lock_guard lock(impl_->mu);
    auto [it, fresh] = impl_->waiting.try_emplace(endpoint);
    start = fresh;
    it->second.push_back(std::move(request));
    if (it->second.size() > impl_->max_waiting) {
      dropped = std::move(it->second.front());
      it->second.pop_front();
    }
    now_waiting = it->second.size();
  }
  if (dropped)
    webhook_log().warn("webhook '{}': {} requests already waiting, dropped the oldest", dropped->label, now_waiting);
  // Spawned after the lock is released. Another enqueue in between finds the entry in place and
  // starts no second sender, which keeps the endpoint's requests in order.
  if (start) rt::spawn(send_waiting(impl_, endpoint));
}

// Holds its own share of Impl, so the queues' state outlives the WebhookQueues object while
// requests are on their way. The HTTP client is a bare pointer and must outlive the task.
rt::Task<void> WebhookQueues::send_waiting(std::shared_ptr<Impl> impl, std::string endpoint) {
  for (;;) {
    std::optional<WebhookRequest> next;
    {
      std::lock_guard lock(impl->mu);
      // The entry is sure to exist, since only this sender erases it. The empty check and the
      // erase share one lock, so a request arriving just then is either seen here or starts a new
      // sender.
      auto it = impl->waiting.find(endpoint);
      if (it->second.empty()) {
        impl->waiting.erase(it);
      } else {
        next = std::move(it->second.front());
        it->second.pop_front();
      }
    }
    if (!next) co_return;
    // The mutex is free by now; holding it across the wait would block enqueue for the whole
    // request.
    auto sending = send_webhook(*impl->client, std::move(*next));
    co_await std::move(sending);
  }
}

WebhookQueues& webhook_queues() {
  static auto* queues = new WebhookQueues(webhook_http_client());
  return *queues;
}

void clip_ended_webhook_listener(const std::shared_ptr<AsyncLocked<State>>& library, const std::string& payload) {
  // With exceptions switched off, malformed JSON gives a discarded value, which is not a string
  // and returns below.
  const auto parsed = nlohmann::json::parse(payload, nullptr, false);
  if (!parsed.is_string()) return;
  auto clip_id = parsed.get<std::string>();
  stored_clip().with([&](std::optional<std::string>& stored) {
    // An empty cell equals no id, and a different clip started since then stays stored.
    if (stored == clip_id) stored.reset();
  });
  // Spawned, so the listener returns without waiting for the library lock.
  rt::spawn(webhook_end_task(library, std::move(clip_id)));
}

void listen_for_clip_ends(shell::Shell& shell, std::shared_ptr<AsyncLocked<State>> library) {
  shell.listen("kvq-clip-ended", [library = std::move(library)](const std::string& payload) {
    clip_ended_webhook_listener(library, payload);
  });
}

rt::Task<void> webhook_end_task(std::shared_ptr<AsyncLocked<State>> library, std::string clip_id) {
  auto dispatch = dispatch_webhook_event(std::move(library), std::move(clip_id), "end");
  co_await std::move(dispatch);
}

const std::string& lan_address() {
  static const std::string address = find_lan_address();
  return address;
}

HttpClient& webhook_http_client() {
  static auto* client = new HttpClient(HttpClientConfig{});
  return *client;
}

}  // namespace vorn::outbound
