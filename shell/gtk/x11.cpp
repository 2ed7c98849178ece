// Kept apart: Xlib's macros (Status, None, Bool) clash with the project's names.
#include <gdk/gdkx.h>

#include <cstdint>

namespace vorn::shell {

uint64_t x11_window_id(GdkWindow* window) {
  if (window && GDK_IS_X11_WINDOW(window)) return static_cast<uint64_t>(GDK_WINDOW_XID(window));
  return 0;
}

}  // namespace vorn::shell
