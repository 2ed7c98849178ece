/*
 * Turns the console's approval commands into calls on the shared access list and wraps the results
 * as replies. Without a list, listing answers with an empty array, while approving and denying
 * fail.
 */
#include "remote/access_commands.h"

#include "remote/access.h"

namespace vorn::remote {

namespace {

// Before start-up has built the list there is nothing to list or change.
Error no_access_list() { return Error("access list not loaded"); }

Reply reply_status(Status st) {
  if (!st) return std::move(st).error();
  return reply_null();
}

}  // namespace

Reply list_pending_clients(AppState& st, const Args&) {
  if (!st.access_list) return reply_value(std::vector<std::string>{});
  return reply_value(pending_client_texts(*st.access_list));
}

Reply approve_client(AppState& st, const Args& args) {
  const auto ip = args.req<std::string>("ip");
  if (!st.access_list) return no_access_list();
  // The argument types pick the overload from remote/access.h, not this handler again.
  return reply_status(approve_client(*st.access_list, ip));
}

Reply deny_client(AppState& st, const Args& args) {
  const auto ip = args.req<std::string>("ip");
  if (!st.access_list) return no_access_list();
  return reply_status(deny_client(*st.access_list, ip));
}

}  // namespace vorn::remote
