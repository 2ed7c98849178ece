#include "shell/nav_guard.h"

#include <nlohmann/json.hpp>

namespace vorn::shell {

NavigationVerdict judge_navigation(const Url& url) {
  // Byte-exact: "LOCALHOST" on our own scheme, "localhost." and "127.0.0.1" are not the console.
  if (url.host && *url.host == kConsoleHost) return NavigationVerdict::Allow;
  if (url.scheme == "http" || url.scheme == "https") return NavigationVerdict::RefuseAndReport;
  return NavigationVerdict::Refuse;
}

NavigationHandler navigation_guard(Shell& app) {
  return [&app](const Url& url) {
    switch (judge_navigation(url)) {
      case NavigationVerdict::Allow:
        return true;
      case NavigationVerdict::RefuseAndReport:
        try {
          app.emit(kUrlDroppedEvent,
                   nlohmann::json(url.serialized).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        } catch (...) {
          // A failed emission never lets the navigation through.
        }
        return false;
      case NavigationVerdict::Refuse:
        return false;
    }
    return false;
  };
}

}  // namespace vorn::shell
