#pragma once
// One real GtkWebKitShell window for the whole test binary (GTK starts once per process),
// with helpers to turn the event loop until something happened and to run script in the
// console page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/gtk/gtk_shell.h"

namespace vorn::testing {

// Turns the event loop until pred holds or the time is up.
bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(15));

// Runs an async function body in the page (its `args` parameter is the JSON value given)
// and answers the JSON of what it returned, or "error: ..." when it threw.
std::string page_run(WebKitWebView* view, const std::string& body, const nlohmann::json& args = nullptr);

// The real remote-control server on a free port of loopback (guarded_server.cpp); 0 when
// it cannot listen.
std::uint16_t start_guarded_server();

// The shell and its window, made on first use.
shell::GtkWebKitShell& window_shell();
// Makes sure the window exists and shows the loaded console; false when it cannot.
bool ensure_console(shell::GtkWebKitShell& sh);

}  // namespace vorn::testing
