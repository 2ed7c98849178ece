#pragma once
// Notices the operator must see that happen away from any console call: the event
// "vorn-notify" with a {source, severity, message} payload, shown in the console's log.
#include <string>
#include <string_view>

#include "core/json_write.h"
#include "shell/shell.h"

namespace vorn {

inline constexpr std::string_view kNotifyEvent = "vorn-notify";

struct NotifyPayload {
  std::string source;    // "Download", "Proxy", "OBS", "Setup"
  std::string severity;  // "info", "warning" or "error"
  std::string message;
};

// Compact JSON, keys in the order source, severity, message.
std::string serialize_notify_payload(const NotifyPayload& p);
void write_value(json::Writer& w, const NotifyPayload& p);

// Emits "vorn-notify" to every page and back-end listener. From any thread, never blocks,
// never fails towards the caller: with no window (or no shell at all) the notice is lost.
void emit_notify(shell::Shell* app, std::string_view source, std::string_view severity, std::string message);
inline void emit_notify(shell::Shell& app, std::string_view source, std::string_view severity, std::string message) {
  emit_notify(&app, source, severity, std::move(message));
}

}  // namespace vorn
