#include "model/notify.h"

namespace vorn {

void write_value(json::Writer& w, const NotifyPayload& p) {
  w.begin_object();
  w.field("source", p.source);
  w.field("severity", p.severity);
  w.field("message", p.message);
  w.end_object();
}

std::string serialize_notify_payload(const NotifyPayload& p) { return json::to_json(p); }

void emit_notify(shell::Shell* app, std::string_view source, std::string_view severity, std::string message) {
  if (!app) return;
  try {
    const std::string payload =
        serialize_notify_payload(NotifyPayload{std::string(source), std::string(severity), std::move(message)});
    app->emit(kNotifyEvent, payload);
  } catch (...) {
    // A notice that cannot be delivered (no window, a closing one) is simply lost.
  }
}

}  // namespace vorn
