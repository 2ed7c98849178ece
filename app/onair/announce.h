#pragma once
// What a start, a pause and a stop tell beyond the outputs: the titler and the webhooks.
// The console's commands and remote control reach the same cells; they differ only in how
// the titler's sender identity and clock are found (TitlerLink).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async_mutex.h"
#include "core/runtime.h"
#include "model/records.h"
#include "model/settings.h"
#include "outbound/titler.h"

namespace vorn::onair {

// "{announce name}/vorn-cart".
std::string titler_sender_id(std::string_view announce_name);

struct TitlerLink {
  outbound::TitlerCells cells;  // a link missing any cell tells the titler nothing
  // Set: the sender identity is formed anew from the running announce name each time
  // (takes the settings lock), so a renamed sender shows in the next post. Null: the fixed
  // `sender_id` serves.
  std::shared_ptr<AsyncLocked<Settings>> settings;
  std::string sender_id;
  outbound::TitlerTiming timing;
};

// A clip went on air; nothing happens unless it runs over 30 s and a receiver is known
// (without one the settings lock is not even taken). Each returns once its task is
// spawned; no post is waited for.
rt::Task<void> start_title(TitlerLink link, outbound::TitleStart start);
// The live clip was paused or stopped.
rt::Task<void> end_title(TitlerLink link);
// One mixed clip stopped: clears only when it is the titler clip.
rt::Task<void> end_title_of(TitlerLink link, std::string clip_id);

// The clip a webhook event is for: `clip_id`, else the clip last started; none when
// neither is known. A "start" makes its clip the one last started; a "stop" empties it.
std::optional<std::string> webhook_event_clip(const std::string& event, std::optional<std::string> clip_id);

// Fires `event` for that clip (locks the library to fill the requests); returns once
// they are handed out.
rt::Task<void> fire_webhook(std::shared_ptr<AsyncLocked<State>> library, std::string event,
                            std::optional<std::string> clip_id = std::nullopt);

}  // namespace vorn::onair
