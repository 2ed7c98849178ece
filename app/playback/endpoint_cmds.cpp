/*
 * Reads and replaces the endpoint list under the library lock, and passes single events on to the
 * on-air code.
 */
#include "playback/endpoint_cmds.h"

#include "library/mutation.h"
#include "model/records.h"

namespace vorn::playback {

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
  // Requested before the unlock, so no other holder of the lock can change the list in between;
  // the wait for the disk comes after it. A failed save is answered as an error.
  const StateWrite write = request_library_write(st.library);
  lib.unlock();
  auto written = write.outcome();
  Status saved = co_await std::move(written);
  if (!saved) co_return std::move(saved).error();
  co_return reply_null();
}

rt::Task<Reply> webhook_fire(AppState& st, Args args) {
  auto event = args.req<std::string>("event");
  auto fire = onair::fire_webhook(st.library, std::move(event), args.opt<std::string>("clipId"));
  co_await std::move(fire);
  co_return reply_null();
}

}  // namespace vorn::playback
