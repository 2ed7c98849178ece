#pragma once
// libX11, loaded at run time: the program must also run where there is no X11 at all.
#include <X11/Xlib.h>
// Xlib's macro would rename the project's own Status type.
#undef Status

#include <string>

namespace vorn::shell {

struct Xlib {
  decltype(&XOpenDisplay) open_display = nullptr;
  decltype(&XCloseDisplay) close_display = nullptr;
  decltype(&XInternAtom) intern_atom = nullptr;
  decltype(&XCreateSimpleWindow) create_window = nullptr;
  decltype(&XDestroyWindow) destroy_window = nullptr;
  decltype(&XSetSelectionOwner) set_owner = nullptr;
  decltype(&XGetSelectionOwner) get_owner = nullptr;
  decltype(&XNextEvent) next_event = nullptr;
  decltype(&XChangeProperty) change_property = nullptr;
  decltype(&XSendEvent) send_event = nullptr;
  decltype(&XFlush) flush = nullptr;
  bool ok = false;
  std::string load_error;  // why it could not be loaded
};

const Xlib& xlib();

}  // namespace vorn::shell
