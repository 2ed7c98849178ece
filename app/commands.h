#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace vorn {

// Routes one console invocation by name.
void app_invoke_handler(shell::Shell& sh, const std::string& cmd, nlohmann::json args, shell::Responder reply);

}  // namespace vorn
