/*
 * Passes the start or end of a clip on to the titler and the webhooks. The titler functions check
 * the link's cells, form the sender identity and hand over to outbound. The webhook path first
 * settles which clip an event is for, with the last started one as fallback, then awaits the
 * dispatch.
 */
#include "onair/announce.h"

#include <fmt/format.h>

#include "outbound/webhook.h"

namespace vorn::onair {

namespace {

bool has_cells(const TitlerLink& link) { return link.cells.url && link.cells.generation && link.cells.clip; }

rt::Task<std::string> sender_of(const TitlerLink& link) {
  if (!link.settings) co_return link.sender_id;
  auto settings = co_await link.settings->lock();
  // Formatted into a string of its own under the lock, so nothing refers to the settings after the
  // unlock.
  std::string id = titler_sender_id(settings->announce_name);
  settings.unlock();
  co_return id;
}

}  // namespace

std::string titler_sender_id(std::string_view announce_name) { return fmt::format("{}/vorn-cart", announce_name); }

rt::Task<void> start_title(TitlerLink link, outbound::TitleStart start) {
  // Only a start asks for a receiver URL; the two end functions go on to the titler without one.
  if (!has_cells(link) || !link.cells.url->get()) co_return;
  std::string sender = co_await sender_of(link);
  outbound::titler_start(link.cells, std::move(sender), std::move(start), link.timing);
}

rt::Task<void> end_title(TitlerLink link) {
  if (!has_cells(link)) co_return;
  std::string sender = co_await sender_of(link);
  outbound::titler_stop(link.cells, std::move(sender));
}

rt::Task<void> end_title_of(TitlerLink link, std::string clip_id) {
  if (!has_cells(link)) co_return;
  std::string sender = co_await sender_of(link);
  outbound::titler_stop_clip(link.cells, std::move(sender), clip_id);
}

std::optional<std::string> webhook_event_clip(const std::string& event, std::optional<std::string> clip_id) {
  // Read before a stop clears it: after a start of "a", a stop without a clip still returns "a".
  if (!clip_id) clip_id = outbound::webhook_clip();
  if (!clip_id) return std::nullopt;
  // Whatever clip the store held: a stop ends what was started.
  if (event == "stop") outbound::clear_webhook_clip();
  else if (event == "start") outbound::set_webhook_clip(*clip_id);
  return clip_id;
}

rt::Task<void> fire_webhook(std::shared_ptr<AsyncLocked<State>> library, std::string event,
                            std::optional<std::string> clip_id) {
  auto clip = webhook_event_clip(event, std::move(clip_id));
  if (!clip) co_return;
  auto dispatch = outbound::dispatch_webhook_event(std::move(library), std::move(*clip), std::move(event));
  co_await std::move(dispatch);
}

}  // namespace vorn::onair
