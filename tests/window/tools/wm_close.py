#!/usr/bin/env python3
"""Asks a window to close the way a window manager does: a WM_DELETE_WINDOW client message.
   wm_close.py TITLE    (the first top-level window with that title; exit 1 when none)"""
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
    win = find(dpy.screen().root, sys.argv[1], delete)
    if win is None:
        print(f"wm_close: no window titled {sys.argv[1]!r}", file=sys.stderr)
        return 1
    event = protocol.event.ClientMessage(window=win, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    win.send_event(event, event_mask=X.NoEventMask)
    dpy.flush()
    dpy.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
