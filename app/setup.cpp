#include "setup.h"

#include "core/runtime.h"

namespace vorn {

Status app_setup(shell::Shell& sh) {
  rt::start();
  return sh.create_window(shell::WindowConfig{});
}

}  // namespace vorn
