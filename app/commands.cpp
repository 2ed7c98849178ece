#include "commands.h"

namespace vorn {

void app_invoke_handler(shell::Shell&, const std::string& cmd, nlohmann::json, shell::Responder reply) {
  reply(Error(fmt::format("Command {} not found", cmd)));
}

}  // namespace vorn
