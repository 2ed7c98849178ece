#include "library/folder_chooser.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/process.h"
#include "core/tools.h"
#include "library/portal_chooser.h"

namespace vorn::library {
namespace {

// zenity's exit code when the operator closes or cancels the dialog.
constexpr int kZenityCancelled = 1;

rt::Task<Result<std::optional<std::string>>> zenity_pick(std::optional<std::string> start) {
  ChildOptions opts;
  opts.argv = {tool_path("zenity"), "--file-selection", "--directory"};
  opts.in = ChildStream::Null;
  opts.out = opts.err = ChildStream::Pipe;
  // The trailing slash makes zenity open inside the folder rather than select it.
  if (start) opts.argv.push_back(fmt::format("--filename={}{}", *start, start->ends_with('/') ? "" : "/"));
  auto run = co_await run_child(std::move(opts));
  if (!run) co_return Error(system_text(run.error()));
  const ChildOutput& out = *run;
  if (out.status.signal == 0 && out.status.code == kZenityCancelled) co_return std::optional<std::string>();
  if (!out.status.success()) {
    std::string why = out.status.describe();
    if (out.err.find_first_not_of(" \t\r\n") != std::string::npos) why += ": " + last_error_line(out.err);
    co_return Error(std::move(why));
  }
  std::string path = out.out;
  if (path.ends_with('\n')) path.pop_back();
  if (path.empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(path));
}

}  // namespace

rt::Task<std::optional<std::string>> choose_folder(std::optional<std::string> start) {
  // libdbus blocks its thread until the operator answers, so the exchange has a pool
  // thread to itself.
  auto ask_portal = [start] { return portal::pick_folder(start); };
  Result<std::optional<std::string>> portal_answer = co_await rt::run_blocking(std::move(ask_portal));
  if (portal_answer) co_return std::move(*portal_answer);
  app_log().warn("Failed to pick folder: {}", portal_answer.error());

  Result<std::optional<std::string>> zenity_answer = co_await zenity_pick(start);
  if (zenity_answer) co_return std::move(*zenity_answer);
  app_log().warn("Failed to pick folder with zenity: {}", zenity_answer.error());
  co_return std::nullopt;
}

rt::Task<Reply> pick_directory(AppState&, Args args) {
  std::optional<std::string> current = args.opt<std::string>("current");
  // A text with a NUL in it names no folder; cutting it short would name another one.
  if (current && (current->empty() || current->find('\0') != std::string::npos)) current.reset();
  std::optional<std::string> chosen = co_await choose_folder(std::move(current));
  if (!chosen) co_return reply_null();
  co_return reply_value(utf8_lossy(*chosen));
}

}  // namespace vorn::library
