#include "playback/endpoint_cmds.h"

#include "library/mutation.h"
#include "model/records.h"
#include "outbound/webhook.h"

namespace vorn::playback {

std::optional<std::string> webhook_event_clip(const std::string& event, std::optional<std::string> clip_id) {
  if (!clip_id) clip_id = outbound::webhook_clip();
  if (!clip_id) return std::nullopt;
  // Whatever clip the store held: a stop ends what was started.
  if (event == "stop") outbound::clear_webhook_clip();
  else if (event == "start") outbound::set_webhook_clip(*clip_id);
  return clip_id;
}

rt::Task<Reply> get_endpoints(AppState& st, Args) {
  auto lib = co_await st.library->lock();
  const std::vector<Endpoint> copy = lib->endpoints;
  lib.unlock();
  co_return reply_value(copy);
}

rt::Task<Reply> update_endpoints(AppState& st, Args args) {
  auto endpoints = args.req<std::vector<Endpoint>>("endpoints");
  auto lib = co_await st.library->lock();
  lib->endpoints = std::move(endpoints);
  const StateWrite write = request_library_write(st.library);
  lib.unlock();
  auto written = write.outcome();
  Status saved = co_await std::move(written);
  if (!saved) co_return std::move(saved).error();
  co_return reply_null();
}

rt::Task<Reply> webhook_fire(AppState& st, Args args) {
  const auto event = args.req<std::string>("event");
  auto clip = webhook_event_clip(event, args.opt<std::string>("clipId"));
  if (!clip) co_return reply_null();
  auto dispatch = outbound::dispatch_webhook_event(st.library, std::move(*clip), event);
  co_await std::move(dispatch);
  co_return reply_null();
}

}  // namespace vorn::playback
