#pragma once
// The desktop portal's folder chooser (org.freedesktop.portal.FileChooser.OpenFile with
// directory selection) over the session bus, spoken with libdbus on the calling thread.
// It needs no GTK loop, so it works on the headless host as in the window.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vorn::library::portal {

inline constexpr std::string_view kService = "org.freedesktop.portal.Desktop";
inline constexpr std::string_view kObjectPath = "/org/freedesktop/portal/desktop";
inline constexpr std::string_view kChooserInterface = "org.freedesktop.portal.FileChooser";
inline constexpr std::string_view kRequestInterface = "org.freedesktop.portal.Request";

// The session bus to talk to: DBUS_SESSION_BUS_ADDRESS, else the user bus socket
// {XDG_RUNTIME_DIR}/bus. Never starts a bus of its own.
Result<std::string> session_bus_address();

// The object path of the request the portal creates for `handle_token` on behalf of the
// connection with the unique name `unique_name` (":1.42" -> ".../request/1_42/TOKEN").
std::string request_path(std::string_view unique_name, std::string_view handle_token);

// The file-system path of a file:// URI as raw bytes (percent escapes decoded), or
// nothing when the URI names no local file.
std::optional<std::string> local_path_of_uri(std::string_view uri);

// Asks the portal for one folder, starting in `start` when given (passed as bytes, not
// checked), and blocks until the operator answers: no time limit.
// Value: the chosen folder's path as raw bytes, or nothing when the operator cancelled.
// Error: no bus, no portal, a failed call, or a request the portal ended otherwise.
Result<std::optional<std::string>> pick_folder(const std::optional<std::string>& start);

}  // namespace vorn::library::portal
