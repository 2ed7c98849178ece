#pragma once
// Inside the GTK shell: shared by its translation units, seen by nobody else.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/gtk/gtk_shell.h"

namespace vorn::shell {

// Runs fn on the event-loop thread: at once when called there, else queued. Never blocks.
void invoke_on_main(std::function<void()> fn);

// The X11 id of a realised window, 0 on other window systems.
uint64_t x11_window_id(GdkWindow* window);
// Puts the PNG on the X11 window as its _NET_WM_ICON; nothing for id 0. A failure is
// logged and leaves the window as it is.
void set_x11_window_icon(uint64_t xid, std::string_view png);

// Runs a callback body from GLib; an exception must never unwind into C code.
void guarded(const char* what, const std::function<void()>& body);

struct GtkWebKitShell::Impl {
  GtkWebKitShell* self = nullptr;
  GtkShellOptions opts;
  const Context* ctx = nullptr;
  std::string token;
  bool initialized = false;

  WebKitWebContext* web_context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string label;
  NavigationHandler on_navigation;
  std::atomic<bool> has_window{false};
  std::atomic<uint64_t> xid{0};

  // A drag of local files that this shell, not the web view, answers.
  GdkDragContext* file_drag = nullptr;
  std::vector<std::string> file_drag_paths;

  // --- gtk_shell.cpp ---
  void close_requested();
  void destroy_window();
  bool console_shown() const;
  void emit_now(const std::string& event, const std::string& payload);

  // --- page_bridge.cpp ---
  void install_bridge(WebKitUserContentManager* ucm);
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);

  // --- file_drop.cpp ---
  void install_file_drop();
  void forget_file_drag();
};

}  // namespace vorn::shell
