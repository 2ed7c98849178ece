#!/usr/bin/env python3
"""The program's window as the X server sees it (the shown window with that title):
   xwin.py close TITLE     asks it to close the way a window manager does (WM_DELETE_WINDOW)
   xwin.py has-icon TITLE  exit 0 when the program set _NET_WM_ICON on it
Exit 1 when there is no such window."""
import sys

from Xlib import X, display, protocol


def find(win, title, delete):
    """The shown window with that title that takes WM_DELETE_WINDOW (GTK's hidden client
    leader carries the same title)."""
    try:
        if (win.get_wm_name() == title and win.get_attributes().map_state == X.IsViewable
                and delete in (win.get_wm_protocols() or [])):
            return win
        children = win.query_tree().children
    except Exception:  # a window that went away meanwhile
        return None
    for child in children:
        found = find(child, title, delete)
        if found is not None:
            return found
    return None


def main():
    dpy = display.Display()
    protocols = dpy.intern_atom("WM_PROTOCOLS")
    delete = dpy.intern_atom("WM_DELETE_WINDOW")
    what, title = sys.argv[1], sys.argv[2]
    win = find(dpy.screen().root, title, delete)
    if win is None:
        print(f"xwin: no window titled {title!r}", file=sys.stderr)
        return 1
    if what == "has-icon":
        icon = win.get_full_property(dpy.intern_atom("_NET_WM_ICON"), X.AnyPropertyType)
        return 0 if icon is not None and len(icon.value) > 2 else 1
    event = protocol.event.ClientMessage(window=win, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    win.send_event(event, event_mask=X.NoEventMask)
    # A round trip, not a flush: a connection closed while the server's answers to the
    # window search are still unread is reset, and the server drops the unprocessed message.
    dpy.sync()
    dpy.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
