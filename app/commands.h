#pragma once
// The console's one door into the back end: a table of the 60 command names, each
// marked inline (runs on the delivering thread, replies before dispatch returns) or
// task (runs on the runtime, interleaved with the others at their waits). Task commands
// that act on the outputs are also marked ordered: they reach the outputs in the order
// the calls arrived, whatever locks they wait for on the way. The table is commands.cpp;
// the routing of one call is dispatch.cpp.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/command.h"
#include "shell/shell.h"

namespace vorn {

struct CommandDef {
  std::string_view name;
  InlineBody inline_body = nullptr;  // exactly one of the two is set
  TaskBody task_body = nullptr;
  bool ordered = false;  // a task that acts on the outputs: runs in arrival order
};

// The table, for the dispatcher and its tests.
const CommandDef* find_command(std::string_view name);
size_t command_count();

// Routes one console invocation by name. Unknown names answer "Command {} not found".
void app_invoke_handler(shell::Shell& sh, const std::string& cmd, nlohmann::json args, shell::Responder reply);

}  // namespace vorn
