// Apart from the tests: Xlib's macros clash with the project's names.
#include "fake_input.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace vorn::testing {

void fake_pointer_drag(int x0, int y0, int x1, int y1, const std::function<void()>& pump) {
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  auto move = [&](int x, int y) {
    // Screen -1 keeps the pointer on the screen it is on, so x and y are root-window coordinates.
    // Xlib buffers requests, so without the flush the motion could still be unsent while pump
    // waits for its effect.
    XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
    XFlush(dpy);
    pump();
  };
  move(x0, y0);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XFlush(dpy);
  pump();
  const int steps = 20;
  // Multiplying before dividing keeps the integer steps even: from 60 to 400, step 1 gives 60 +
  // 340 * 1 / 20 = 77 and step 20 gives exactly 400.
  for (int i = 1; i <= steps; ++i) move(x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps);
  move(x1, y1);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XFlush(dpy);
  pump();
}

void fake_click(int x, int y, const std::function<void()>& pump) {
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  XFlush(dpy);
  pump();
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XFlush(dpy);
  pump();
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XFlush(dpy);
  pump();
}

void fake_escape(const std::function<void()>& pump) {
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  // XTest takes keycodes, which depend on the keyboard map, so the keysym is looked up first.
  const KeyCode escape = XKeysymToKeycode(dpy, XK_Escape);
  XTestFakeKeyEvent(dpy, escape, True, CurrentTime);
  XTestFakeKeyEvent(dpy, escape, False, CurrentTime);
  XFlush(dpy);
  pump();
}

}  // namespace vorn::testing
