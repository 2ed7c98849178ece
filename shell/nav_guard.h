#pragma once
// The window's navigation handler: the console and anything on the local host may load;
// a web link is refused and handed to the console as "url-dropped" (the operator dropped
// it onto the window to add it as a clip); every other address is refused silently.
#include <string_view>

#include "shell/shell.h"
#include "shell/url.h"

namespace vorn::shell {

inline constexpr std::string_view kUrlDroppedEvent = "url-dropped";

enum class NavigationVerdict { Allow, Refuse, RefuseAndReport };

NavigationVerdict judge_navigation(const Url& url);

// The handler for WindowConfig::on_navigation; it emits through `app`.
NavigationHandler navigation_guard(Shell& app);

}  // namespace vorn::shell
