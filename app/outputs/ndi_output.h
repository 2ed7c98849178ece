#pragma once
// The NDI output's side that exists without the NDI runtime: the task that empties its
// queue when the output does not run, so NDI sends never wait long and never fail.
#include "core/bounded_queue.h"
#include "core/runtime.h"
#include "outputs/handles.h"

namespace vorn::outputs {

// Takes and drops every command until the queue closes.
rt::Task<void> ndi_drain_task(Receiver<NdiCommand> commands);

}  // namespace vorn::outputs
