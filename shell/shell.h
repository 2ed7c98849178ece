#pragma once
// The web-view application shell as the back end sees it: one window, commands invoked
// from the page by name with a JSON object of arguments, named events to the page and to
// back-end listeners, and close/exit requests that handlers may hold back.
// Two implementations: the real GTK/WebKit window and a headless one for tests.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace vorn::shell {

inline constexpr const char* kAppVersion = VORN_VERSION;

// The console's own origin: our scheme at this host. Only pages there may invoke.
inline constexpr std::string_view kConsoleScheme = "vorn";
inline constexpr std::string_view kConsoleHost = "localhost";
// Files dropped onto the window reach the page as this event, payload {"paths":[...]}.
inline constexpr std::string_view kFileDropEvent = "file-drop";
// An exit request with this code cannot be held back.
inline constexpr int kRestartExitCode = 2147483647;

struct Url;
// Decides whether the window may navigate to an address (true lets it through). Runs on
// the event-loop thread before every navigation.
using NavigationHandler = std::function<bool(const Url&)>;

struct WindowConfig {
  std::string label = "main";
  std::string title = "VORN Ziru";
  int width = 1280;
  int height = 800;
  int min_width = 800;
  int min_height = 600;
  std::string url = "/";  // path on the console's own origin
  // Empty: the standard guard of shell/nav_guard.h, emitting through this shell.
  NavigationHandler on_navigation;
};

// The answer to one invocation: a JSON text, or an error text. Call exactly once, from
// any thread. A page that went away drops the answer.
using Responder = std::function<void(Result<std::string>)>;
using InvokeHandler = std::function<void(const std::string& cmd, nlohmann::json args, Responder reply)>;

enum class WindowEventKind { CloseRequested, Destroyed };
struct WindowEvent {
  WindowEventKind kind;
  std::string label;
  bool prevented = false;
  void prevent_close() { prevented = true; }
};
using WindowEventHandler = std::function<void(WindowEvent&)>;

enum class RunEventKind { Ready, ExitRequested, Exit };
struct RunEvent {
  RunEventKind kind;
  int code = 0;
  bool prevented = false;
  void prevent_exit() { prevented = true; }
};
using RunEventHandler = std::function<void(RunEvent&)>;

class Shell;
using SetupFn = std::function<Status(Shell&)>;
using ListenerFn = std::function<void(const std::string& payload_json)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // --- assembly, before run() ---
  void add_window_event_handler(WindowEventHandler h) { window_handlers_.push_back(std::move(h)); }
  void set_setup(SetupFn f) { setup_ = std::move(f); }
  void set_invoke_handler(InvokeHandler h) { invoke_ = std::move(h); }

  // Runs the event loop on the calling (main) thread; calls the setup routine once when
  // ready (an error from it is fatal) and never returns.
  [[noreturn]] virtual void run(RunEventHandler on_run_event) = 0;

  // --- from the setup routine and later ---
  virtual Status create_window(const WindowConfig& cfg) = 0;
  virtual bool has_window() const = 0;
  // The window's X11 id, 0 elsewhere.
  virtual uint64_t window_xid() const { return 0; }

  // Sends a named event with a JSON payload to every page and every back-end listener.
  // Safe from any thread; never blocks; listeners run on the calling thread.
  void emit(std::string_view event, const std::string& payload_json);
  // Only to back-end listeners.
  void emit_backend(std::string_view event, const std::string& payload_json);
  uint64_t listen(std::string event, ListenerFn fn);
  void unlisten(uint64_t id);

  // Asks the application to exit: the run-event handler sees ExitRequested and may
  // prevent it; otherwise the process ends with `code`. Safe from any thread.
  virtual Status request_exit(int code) = 0;
  // A close request on the window, as from its close button. Safe from any thread.
  virtual void request_close() = 0;
  // Runs fn on the event-loop thread.
  virtual void post_main(std::function<void()> fn) = 0;

  // The registry of managed state.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(state_mu_);
    managed_[std::type_index(typeid(T))] = std::move(state);
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mu_);
    auto it = managed_.find(std::type_index(typeid(T)));
    if (it == managed_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 protected:
  virtual void emit_to_pages(std::string_view event, const std::string& payload_json) = 0;

  // For implementations: routes an invocation from a page to the handler; an unknown
  // setup or missing handler answers "Command {} not found".
  void dispatch_invoke(const std::string& cmd, nlohmann::json args, Responder reply);
  // Runs the window-event handlers in order; true when the close goes ahead.
  bool deliver_close_request(const std::string& label);
  void deliver_window_event(WindowEventKind kind, const std::string& label);
  // The exit path shared by both shells: ExitRequested (which may be held back, except
  // for the restart code), then Exit, then the process ends. Event-loop thread only.
  void handle_exit_request(int code);

  RunEventHandler on_run_;

  SetupFn setup_;
  InvokeHandler invoke_;
  std::vector<WindowEventHandler> window_handlers_;

 private:
  std::mutex listeners_mu_;
  std::multimap<std::string, std::pair<uint64_t, std::shared_ptr<ListenerFn>>, std::less<>> listeners_;
  uint64_t next_listener_ = 1;
  mutable std::mutex state_mu_;
  std::map<std::type_index, std::shared_ptr<void>> managed_;
};

// Ends the process now: flushes the log, runs the registered exit clean-ups, _exit(code).
// The runtime is never torn down (its destructors would kill children meant to outlive us).
[[noreturn]] void exit_process(int code);
// Registers a clean-up that exit_process runs (kvq shared-memory regions, ...).
void add_exit_cleanup(std::function<void()> fn);

}  // namespace vorn::shell
