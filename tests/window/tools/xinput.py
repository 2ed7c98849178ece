#!/usr/bin/python3
"""Input as a person gives it, through the X server (XTest), for what WebDriver cannot reach
such as the desktop's own drop-down list of a select:
   xinput.py click X Y    moves the pointer to X, Y of the screen and clicks the left button
   xinput.py key NAME     presses and releases the key of that keysym name (Escape, Return)"""
import sys
import time

from Xlib import X, XK, display
from Xlib.ext import xtest


def main():
    dpy = display.Display()
    what = sys.argv[1]
    if what == "click":
        x, y = int(sys.argv[2]), int(sys.argv[3])
        xtest.fake_input(dpy, X.MotionNotify, x=x, y=y)
        dpy.sync()
        time.sleep(0.1)
        for event in (X.ButtonPress, X.ButtonRelease):
            xtest.fake_input(dpy, event, 1)
            dpy.sync()
            time.sleep(0.05)
    elif what == "key":
        code = dpy.keysym_to_keycode(XK.string_to_keysym(sys.argv[2]))
        for event in (X.KeyPress, X.KeyRelease):
            xtest.fake_input(dpy, event, code)
            dpy.sync()
            time.sleep(0.05)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
