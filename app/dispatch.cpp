// The routing of one console call: the table's entry for its name, the argument reader's
// errors as replies, and task commands started in the order the calls arrived.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "commands.h"
#include "core/log.h"
#include "core/panic.h"
#include "outputs/handles.h"

namespace vorn {
namespace asio = boost::asio;

namespace {

// Task commands start on one strand, so their first steps (argument reading, the first
// lock request) happen in the order the calls arrived: two edits of one item land in the
// operator's order. Nothing on it may block: a command waiting for a lock, the disk or a
// child is parked, and long work (the state file's text, a large reply) runs on the
// blocking pool.
asio::strand<asio::io_context::executor_type>& command_strand() {
  static auto* s = new asio::strand<asio::io_context::executor_type>(asio::make_strand(rt::io()));
  return *s;
}

Error state_missing(std::string_view cmd) {
  return Error(fmt::format(
      "state not managed for field `state` on command `{}`. You must call `.manage()` before using this command", cmd));
}

rt::Task<void> run_task_command(const CommandDef* def, std::shared_ptr<AppState> st, Args args,
                                shell::Responder reply) {
  Reply result = Error("");
  try {
    auto turn = args.turn().turn();
    co_await std::move(turn);
    result = co_await def->task_body(*st, std::move(args));
  } catch (const ArgError& e) {
    result = Error(e.text);
  }
  reply(std::move(result));
}

}  // namespace

void app_invoke_handler(shell::Shell& sh, const std::string& cmd, nlohmann::json args, shell::Responder reply) {
  const CommandDef* def = find_command(cmd);
  if (!def) {
    reply(Error(fmt::format("Command {} not found", cmd)));
    return;
  }
  auto st = sh.state<AppState>();
  if (!st) {
    reply(state_missing(cmd));
    return;
  }
  if (def->inline_body) {
    try {
      Args a(cmd, std::move(args));
      reply(def->inline_body(*st, a));
    } catch (const ArgError& e) {
      reply(Error(e.text));
    }
    return;
  }
  // The ticket is taken here, on the delivering thread, so it holds the call's place even
  // when its task starts after a later one.
  auto turn = def->ordered ? outputs::take_output_ticket() : TurnOrder::Ticket{};
  rt::start();
  asio::co_spawn(command_strand(),
                 run_task_command(def, std::move(st), Args(cmd, std::move(args), std::move(turn)), std::move(reply)),
                 [](std::exception_ptr ep) {
                   if (ep) log_escaped(ep, std::source_location::current());
                 });
}

}  // namespace vorn
