/*
 * Puts text on the X11 selections by owning them and answering paste requests, because the X
 * server keeps no copy of the text. write_clipboard passes the command's text to
 * write_clipboard_text, which starts one thread per selection. Each thread runs serve_selection
 * with its own copy of the text and its own display connection, so the two share nothing and end
 * independently.
 */
#include "clipboard.h"

#include <X11/Xatom.h>

#include <cstdlib>
#include <thread>

#include "core/panic.h"
#include "shell/xlib.h"

namespace vorn {
namespace {

// Owns one selection and answers requests for it until another client takes it over.
void serve_selection(const std::string& text, bool primary) {
  const shell::Xlib& x = shell::xlib();
  if (!x.ok || !std::getenv("DISPLAY")) return;
  Display* d = x.open_display(nullptr);
  if (!d) return;
  // The window is never mapped; it exists so that the selection has an owner to which requests can
  // be sent.
  Window w = x.create_window(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom selection = primary ? XA_PRIMARY : x.intern_atom(d, "CLIPBOARD", False);
  Atom utf8 = x.intern_atom(d, "UTF8_STRING", False);
  Atom targets = x.intern_atom(d, "TARGETS", False);
  Atom text_atom = x.intern_atom(d, "TEXT", False);
  x.set_owner(d, selection, w, CurrentTime);
  x.flush(d);
  // Ownership is read back because another client may have claimed the selection meanwhile; then
  // the loop is skipped and the connection closed.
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
      // A requestor may name no property, in which case the target atom doubles as the property
      // name.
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
        // None tells the requestor that the conversion was refused; the reply still goes out, so
        // it does not wait in vain.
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

Reply write_clipboard(AppState&, const Args& args) {
  auto text = args.req<std::string>("text");
  write_clipboard_text(std::move(text));
  return reply_null();
}

}  // namespace vorn
