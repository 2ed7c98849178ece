#include "clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dlfcn.h>

#include <cstdlib>
#include <thread>

#include "core/panic.h"

namespace vorn {
namespace {

// libX11 is loaded at run time: the program must run where there is no X11 at all.
struct X11 {
  decltype(&XOpenDisplay) open_display;
  decltype(&XCloseDisplay) close_display;
  decltype(&XInternAtom) intern_atom;
  decltype(&XCreateSimpleWindow) create_window;
  decltype(&XDestroyWindow) destroy_window;
  decltype(&XSetSelectionOwner) set_owner;
  decltype(&XGetSelectionOwner) get_owner;
  decltype(&XNextEvent) next_event;
  decltype(&XChangeProperty) change_property;
  decltype(&XSendEvent) send_event;
  decltype(&XFlush) flush;
  bool ok = false;
};

const X11& x11() {
  static const X11 lib = [] {
    X11 x{};
    void* h = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!h) return x;
    auto sym = [h](const char* n) { return ::dlsym(h, n); };
    x.open_display = reinterpret_cast<decltype(x.open_display)>(sym("XOpenDisplay"));
    x.close_display = reinterpret_cast<decltype(x.close_display)>(sym("XCloseDisplay"));
    x.intern_atom = reinterpret_cast<decltype(x.intern_atom)>(sym("XInternAtom"));
    x.create_window = reinterpret_cast<decltype(x.create_window)>(sym("XCreateSimpleWindow"));
    x.destroy_window = reinterpret_cast<decltype(x.destroy_window)>(sym("XDestroyWindow"));
    x.set_owner = reinterpret_cast<decltype(x.set_owner)>(sym("XSetSelectionOwner"));
    x.get_owner = reinterpret_cast<decltype(x.get_owner)>(sym("XGetSelectionOwner"));
    x.next_event = reinterpret_cast<decltype(x.next_event)>(sym("XNextEvent"));
    x.change_property = reinterpret_cast<decltype(x.change_property)>(sym("XChangeProperty"));
    x.send_event = reinterpret_cast<decltype(x.send_event)>(sym("XSendEvent"));
    x.flush = reinterpret_cast<decltype(x.flush)>(sym("XFlush"));
    x.ok = x.open_display && x.close_display && x.intern_atom && x.create_window && x.destroy_window && x.set_owner &&
           x.get_owner && x.next_event && x.change_property && x.send_event && x.flush;
    return x;
  }();
  return lib;
}

// Owns one selection and answers requests for it until another client takes it over.
void serve_selection(const std::string& text, bool primary) {
  const X11& x = x11();
  if (!x.ok || !std::getenv("DISPLAY")) return;
  Display* d = x.open_display(nullptr);
  if (!d) return;
  Window w = x.create_window(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom selection = primary ? XA_PRIMARY : x.intern_atom(d, "CLIPBOARD", False);
  Atom utf8 = x.intern_atom(d, "UTF8_STRING", False);
  Atom targets = x.intern_atom(d, "TARGETS", False);
  Atom text_atom = x.intern_atom(d, "TEXT", False);
  x.set_owner(d, selection, w, CurrentTime);
  x.flush(d);
  if (x.get_owner(d, selection) == w) {
    for (;;) {
      XEvent ev;
      x.next_event(d, &ev);
      if (ev.type == SelectionClear) break;
      if (ev.type != SelectionRequest) continue;
      XSelectionRequestEvent& req = ev.xselectionrequest;
      XSelectionEvent reply{};
      reply.type = SelectionNotify;
      reply.display = req.display;
      reply.requestor = req.requestor;
      reply.selection = req.selection;
      reply.target = req.target;
      reply.time = req.time;
      reply.property = req.property ? req.property : req.target;
      if (req.target == targets) {
        Atom list[] = {targets, utf8, XA_STRING, text_atom};
        x.change_property(d, req.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(list), 4);
      } else if (req.target == utf8 || req.target == XA_STRING || req.target == text_atom) {
        x.change_property(d, req.requestor, reply.property, req.target == XA_STRING ? XA_STRING : utf8, 8,
                          PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
      } else {
        reply.property = None;
      }
      x.send_event(d, req.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
      x.flush(d);
    }
  }
  x.destroy_window(d, w);
  x.close_display(d);
}

}  // namespace

void write_clipboard_text(std::string text) {
  for (bool primary : {false, true}) {
    try {
      std::thread([text, primary] { run_guarded([&] { serve_selection(text, primary); }); }).detach();
    } catch (const std::system_error&) {
      // No thread: the selection is simply not set.
    }
  }
}

}  // namespace vorn
