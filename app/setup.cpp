#include "setup.h"

#include "app_state.h"
#include "core/runtime.h"

namespace vorn {

Status app_setup(shell::Shell& sh) {
  rt::start();
  if (auto st = sh.create_window(shell::WindowConfig{}); !st) return st;
  auto state = std::make_shared<AppState>();
  state->library = std::make_shared<AsyncLocked<State>>();
  state->settings = std::make_shared<AsyncLocked<Settings>>();
  state->clip_volumes = std::make_shared<ClipVolumes>();
  state->kvq_codecs = {"raw"};
  state->app = &sh;
  sh.manage(state);
  return {};
}

}  // namespace vorn
