/*
 * Carries the logic that shell implementations share: event fan-out, invocation routing, window
 * events and the way out of the process. An emitted event goes to the pages first, then to the
 * back-end listeners on the calling thread. An exit request passes through the run-event handler
 * and, unless held back, ends in exit_process, which does not return.
 */
#include "shell/shell.h"

#include <unistd.h>

#include "core/log.h"

namespace vorn::shell {

void Shell::emit(std::string_view event, const std::string& payload_json) {
  emit_to_pages(event, payload_json);
  emit_backend(event, payload_json);
}

void Shell::emit_backend(std::string_view event, const std::string& payload_json) {
  // Listeners are called from this copy with the lock released, so they may call listen or
  // unlisten themselves. The shared pointers keep a function alive if it is removed meanwhile; it
  // can then still get this one event.
  std::vector<std::shared_ptr<ListenerFn>> fns;
  {
    std::lock_guard lock(listeners_mu_);
    auto [b, e] = listeners_.equal_range(event);
    for (auto it = b; it != e; ++it) fns.push_back(it->second.second);
  }
  for (auto& f : fns) (*f)(payload_json);
}

uint64_t Shell::listen(std::string event, ListenerFn fn) {
  std::lock_guard lock(listeners_mu_);
  uint64_t id = next_listener_++;
  listeners_.emplace(std::move(event), std::make_pair(id, std::make_shared<ListenerFn>(std::move(fn))));
  return id;
}

void Shell::unlisten(uint64_t id) {
  std::lock_guard lock(listeners_mu_);
  // The map is ordered by event name, so finding an id takes a full scan. An unknown id changes
  // nothing.
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->second.first == id) {
      listeners_.erase(it);
      return;
    }
  }
}

void Shell::dispatch_invoke(const std::string& cmd, nlohmann::json args, Responder reply) {
  if (!invoke_) {
    reply(Error(fmt::format("Command {} not found", cmd)));
    return;
  }
  invoke_(cmd, std::move(args), std::move(reply));
}

bool Shell::deliver_close_request(const std::string& label) {
  WindowEvent ev{WindowEventKind::CloseRequested, label};
  // Every handler sees the request even after an earlier one has prevented it.
  for (auto& h : window_handlers_) h(ev);
  return !ev.prevented;
}

void Shell::deliver_window_event(WindowEventKind kind, const std::string& label) {
  WindowEvent ev{kind, label};
  for (auto& h : window_handlers_) h(ev);
}

void Shell::handle_exit_request(int code) {
  RunEvent req{RunEventKind::ExitRequested, code};
  if (on_run_) on_run_(req);
  // The handler is asked even for a restart, but its refusal then has no effect. A prevented code
  // 0 returns here and the loop goes on; a prevented kRestartExitCode still reaches Exit.
  if (req.prevented && code != kRestartExitCode) return;
  RunEvent ex{RunEventKind::Exit, code};
  if (on_run_) on_run_(ex);
  exit_process(code);
}

namespace {
std::mutex& cleanup_mu() {
  // Allocated and never deleted, so the mutex stays usable while other static objects are
  // destroyed.
  static auto* m = new std::mutex();
  return *m;
}
std::vector<std::function<void()>>& cleanups() {
  static auto* v = new std::vector<std::function<void()>>();
  return *v;
}
}  // namespace

void add_exit_cleanup(std::function<void()> fn) {
  std::lock_guard lock(cleanup_mu());
  cleanups().push_back(std::move(fn));
}

void exit_process(int code) {
  log::flush();
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(cleanup_mu());
    // Swapping empties the list, so a clean-up runs at most once, and without the lock held.
    fns.swap(cleanups());
  }
  for (auto& f : fns) {
    try {
      f();
    } catch (...) {
    }
  }
  ::_exit(code);
}

}  // namespace vorn::shell
