#pragma once
// The endpoints panel's list of webhook endpoints, and the console's request to send one
// clip event to them. The list is the operator's and is stored as sent.
#include <optional>
#include <string>

#include "model/command.h"
#include "onair/announce.h"

namespace vorn::playback {

// The stored-clip rule of a console event, as remote control keeps it.
using onair::webhook_event_clip;

// get_endpoints -> [Endpoint]
rt::Task<Reply> get_endpoints(AppState& st, Args args);
// update_endpoints {endpoints: [Endpoint]} -> null
rt::Task<Reply> update_endpoints(AppState& st, Args args);
// webhook_fire {event, clipId?} -> null
rt::Task<Reply> webhook_fire(AppState& st, Args args);

}  // namespace vorn::playback
