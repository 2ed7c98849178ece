#pragma once
// The endpoints panel's list of webhook endpoints, and the console's request to send one
// clip event to them. The list is the operator's and is stored as sent.
#include <optional>
#include <string>

#include "model/command.h"

namespace vorn::playback {

// The stored-clip rule of a console event: the clip it is for (the given id, else the
// stored clip; none when neither), after "start" has stored it or "stop" emptied the store.
std::optional<std::string> webhook_event_clip(const std::string& event, std::optional<std::string> clip_id);

// get_endpoints -> [Endpoint]
rt::Task<Reply> get_endpoints(AppState& st, Args args);
// update_endpoints {endpoints: [Endpoint]} -> null
rt::Task<Reply> update_endpoints(AppState& st, Args args);
// webhook_fire {event, clipId?} -> null
rt::Task<Reply> webhook_fire(AppState& st, Args args);

}  // namespace vorn::playback
