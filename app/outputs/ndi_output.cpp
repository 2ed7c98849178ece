#include "outputs/ndi_output.h"

namespace vorn::outputs {

rt::Task<void> ndi_drain_task(Receiver<NdiCommand> commands) {
  for (;;) {
    auto next = commands.async_recv();
    std::optional<NdiCommand> cmd = co_await std::move(next);
    if (!cmd) co_return;
  }
}

}  // namespace vorn::outputs
