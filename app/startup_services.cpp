#include "startup_services.h"

#include "core/log.h"

namespace vorn {

// The outputs and the remote-control services are built in their own subsystems; until
// they are, the handles stay empty and sends to them are dropped.
void start_ndi_output(shell::Shell&, AppState&, const Settings& live) {
  if (!live.ndi_enabled) app_log().info("[NDI] output disabled (ndi_enabled=false)");
}

void start_kvq_outputs(shell::Shell&, AppState&, const Settings&, std::uint8_t) {}

void start_remote_services(shell::Shell&, AppState& app, const Settings&) {
  app.titler_url = std::make_shared<Locked<std::optional<std::string>>>();
  app.titler_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  app.titler_clip = std::make_shared<Locked<std::optional<std::string>>>();
}

}  // namespace vorn
