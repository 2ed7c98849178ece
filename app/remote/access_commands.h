#pragma once
// The console's client-approval commands: list_pending_clients, approve_client and
// deny_client (inline commands; `ip` is read by the dispatcher's argument reader).
#include "model/command.h"

namespace vorn::remote {

Reply list_pending_clients(AppState& st, const Args& args);
Reply approve_client(AppState& st, const Args& args);
Reply deny_client(AppState& st, const Args& args);

}  // namespace vorn::remote
