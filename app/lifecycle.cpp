/*
 * Wires the application's handlers into the shell. The closures keep a reference to the shell, so
 * it must outlive them; main holds it in a static.
 */
#include "lifecycle.h"

#include "commands.h"
#include "exit_rule.h"
#include "setup.h"

namespace vorn {

void register_app_handlers(shell::Shell& sh) {
  sh.add_window_event_handler([&sh](shell::WindowEvent& ev) { on_close_requested(sh, ev); });
  sh.set_setup(app_setup);
  sh.add_window_event_handler([&sh](shell::WindowEvent& ev) { stop_preview_on_close(sh, ev); });
  sh.set_invoke_handler([&sh](const std::string& cmd, nlohmann::json args, shell::Responder reply) {
    app_invoke_handler(sh, cmd, std::move(args), std::move(reply));
  });
}

}  // namespace vorn
