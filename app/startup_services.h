#pragma once
// The outputs and servers the start-up routine starts, in its order: the NDI output (or
// the task that drains its commands), the two kvq outputs, then the titler listener, the
// clip-end webhook listener, the access list and the remote-control server.
#include <cstdint>

#include "kvq/codec.h"
#include "model/app_state.h"
#include "model/settings.h"
#include "shell/shell.h"

namespace vorn {

void start_ndi_output(shell::Shell& sh, AppState& app, const Settings& live);
void start_kvq_outputs(shell::Shell& sh, AppState& app, const Settings& live, kvq::Codec codec);
void start_remote_services(shell::Shell& sh, AppState& app, const Settings& live);

}  // namespace vorn
