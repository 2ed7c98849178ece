#pragma once
// The real window: GTK 3 + WebKitGTK 4.1. One window "main" whose web view shows the
// console from the embedded assets on vorn://localhost/, the page bridge, events to the
// page, close and exit requests through the registered handlers, and (for end-to-end
// tests) control by WebKitWebDriver.
#include <memory>
#include <string>

#include "shell/context.h"
#include "shell/shell.h"

typedef struct _WebKitWebView WebKitWebView;

namespace vorn::shell {

struct GtkShellOptions {
  bool automation = false;           // WebKitWebDriver may drive the window
  const Context* context = nullptr;  // null: the context of this process
  std::string data_dir;              // the web view's data and cache go below it; empty: the program's data folder
};

class GtkWebKitShell final : public Shell {
 public:
  explicit GtkWebKitShell(GtkShellOptions opts = {});
  ~GtkWebKitShell() override;

  // Starts GTK on the calling thread, which becomes the event-loop thread for good.
  // run() calls it; tests call it and then drive the loop themselves. Idempotent.
  Status init();
  // The run-event callback (run() sets it; tests set it to keep the process alive).
  void set_run_event_handler(RunEventHandler h) { on_run_ = std::move(h); }

  [[noreturn]] void run(RunEventHandler on_run_event) override;
  Status create_window(const WindowConfig& cfg) override;
  bool has_window() const override;
  uint64_t window_xid() const override;
  Status request_exit(int code) override;
  void request_close() override;
  void post_main(std::function<void()> fn) override;

  // The window's web view, null without a window. Event-loop thread only.
  WebKitWebView* web_view() const;

  struct Impl;

 protected:
  void emit_to_pages(std::string_view event, const std::string& payload_json) override;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::shell
