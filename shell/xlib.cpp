/*
 * Loads libX11 once, on first use, and resolves the calls the program needs into one shared table.
 */
#include "shell/xlib.h"

#include <dlfcn.h>

namespace vorn::shell {

// Callers must check `ok` before using a pointer: after a failed load they are null, and when one
// symbol is missing the others may still be set. The library is not closed, so the pointers stay
// valid.
const Xlib& xlib() {
  static const Xlib lib = [] {
    Xlib x;
    void* h = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = ::dlerror();
      // dlerror may return null, which a std::string cannot be built from.
      x.load_error = e ? e : "libX11.so.6 not found";
      return x;
    }
    auto sym = [h](auto& fn, const char* name) { fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name)); };
    sym(x.open_display, "XOpenDisplay");
    sym(x.close_display, "XCloseDisplay");
    sym(x.intern_atom, "XInternAtom");
    sym(x.create_window, "XCreateSimpleWindow");
    sym(x.destroy_window, "XDestroyWindow");
    sym(x.set_owner, "XSetSelectionOwner");
    sym(x.get_owner, "XGetSelectionOwner");
    sym(x.next_event, "XNextEvent");
    sym(x.change_property, "XChangeProperty");
    sym(x.send_event, "XSendEvent");
    sym(x.flush, "XFlush");
    x.ok = x.open_display && x.close_display && x.intern_atom && x.create_window && x.destroy_window && x.set_owner &&
           x.get_owner && x.next_event && x.change_property && x.send_event && x.flush;
    if (!x.ok) x.load_error = "libX11.so.6 lacks a needed function";
    return x;
  }();
  return lib;
}

}  // namespace vorn::shell
