#!/usr/bin/env python3
"""The program end to end: vorn-ziru --automation in a real window, driven by WebKitWebDriver
the way an operator's session goes: the console page loads, a command makes the round trip
through the back end, an unknown command answers its error text, a dropped web link is
refused and handed to the console as "url-dropped", a screenshot is kept, and a close request
sent to the window found by its title ends the program.

Run under a display (tests/window/with-display.sh) inside tests/netns-run.sh.
"""
import argparse
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # loopback only
FAILURES = []
CHECKS = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    CHECKS.append(what)
    if not cond:
        FAILURES.append(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with OPENER.open(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            return json.loads(e.read() or b"{}")

    def wait_ready(self, limit=10):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            try:
                if self.call("GET", "/status", timeout=2).get("value", {}).get("ready"):
                    return True
            except OSError:
                pass
            time.sleep(0.05)
        return False

    def start(self, binary):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
        reply = self.call("POST", "/session", caps, timeout=40)
        self.session = reply.get("value", {}).get("sessionId")
        return reply

    def s(self, method, path, body=None, timeout=30):
        return self.call(method, f"/session/{self.session}{path}", body, timeout).get("value")

    def script(self, body, *args):
        return self.s("POST", "/execute/sync", {"script": body, "args": list(args)})

    def async_script(self, body, *args):
        return self.s("POST", "/execute/async", {"script": body, "args": list(args)})

    def poll(self, body, until, limit=10):
        deadline = time.monotonic() + limit
        value = None
        while time.monotonic() < deadline:
            value = self.script(body)
            if until(value):
                return value
            time.sleep(0.05)
        return value


def named_windows(title):
    """Every X window titled `title`, as (id, width, height, viewable)."""
    from Xlib import X, display
    dpy = display.Display()
    found = []

    def walk(win):
        try:
            if win.get_wm_name() == title:
                g = win.get_geometry()
                found.append((win.id, g.width, g.height, win.get_attributes().map_state == X.IsViewable))
            children = win.query_tree().children
        except Exception:  # a window that went away meanwhile
            return
        for child in children:
            walk(child)

    walk(dpy.screen().root)
    dpy.close()
    return found


def close_by_name(title):
    """What a window tool does with "close the window named TITLE": the first window that
    xwininfo finds by that name gets WM_DELETE_WINDOW."""
    info = subprocess.run(["xwininfo", "-name", title], capture_output=True, text=True, timeout=10)
    words = info.stdout.split()
    if info.returncode != 0 or "id:" not in words:
        return None
    xid = int(words[words.index("id:") + 1], 16)
    close_window(xid)
    return xid


def close_window(xid):
    """What a window manager sends the window `xid` when the operator closes it."""
    from Xlib import X, display, protocol
    dpy = display.Display()
    win = dpy.create_resource_object("window", xid)
    protocols = dpy.intern_atom("WM_PROTOCOLS")
    delete = dpy.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(window=win, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    win.send_event(event, event_mask=X.NoEventMask)
    dpy.sync()
    dpy.close()


def poll(fn, until, limit=10):
    deadline = time.monotonic() + limit
    value = fn()
    while not until(value) and time.monotonic() < deadline:
        time.sleep(0.05)
        value = fn()
    return value


INVOKE = """
const done = arguments[arguments.length - 1];
window.__vorn.invoke(arguments[0], arguments[1]).then(v => done({ok: v}), e => done({err: e}));
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--out", required=True)
    opts = ap.parse_args()
    os.makedirs(opts.out, exist_ok=True)

    home = tempfile.mkdtemp(prefix="vorn-e2e-home-")
    env = dict(os.environ, HOME=home)
    port = free_port()
    driver_proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wd = WebDriver(port)
    try:
        check(wd.wait_ready(), "WebKitWebDriver is ready")
        started = wd.start(opts.binary)
        check(wd.session is not None, f"a session drives vorn-ziru ({json.dumps(started)[:200]})")
        if wd.session is None:
            return 1

        title = wd.poll("return document.readyState === 'complete' ? document.title : null;",
                        lambda v: v is not None)
        check(title == "VORN Ziru", f"the console page is shown, title {title!r}")
        check(wd.s("GET", "/title") == "VORN Ziru", "the session reads the same title")
        rect = wd.s("GET", "/window/rect") or {}
        check((rect.get("width"), rect.get("height")) == (1280, 800), f"the window is 1280 x 800 ({rect})")
        check(wd.async_script("window.__vorn.version().then(arguments[0]);") == "0.5.1",
              "the version query answers 0.5.1")

        unknown = wd.async_script(INVOKE, "no_such_command", {})
        check(unknown == {"err": "Command no_such_command not found"},
              f"an unknown command answers its error text ({unknown})")
        codecs = wd.async_script(INVOKE, "get_available_kvq_codecs", {})
        check(isinstance(codecs, dict) and isinstance(codecs.get("ok"), list)
              and all(isinstance(c, str) for c in codecs["ok"]),
              f"a command makes the round trip through the back end ({codecs})")

        wd.script("window.__drops = []; window.__vorn.listen('url-dropped', e => window.__drops.push(e.payload));"
                  "setTimeout(() => { window.location.href = 'http://example.com/'; }, 0); return true;")
        drops = wd.poll("return window.__drops;", lambda v: bool(v))
        check(drops == ["http://example.com/"], f"a web link is refused and reported as url-dropped ({drops})")
        href = wd.script("return window.location.href;")
        check(href == "vorn://localhost/", f"the console stays ({href})")

        placeholder = wd.script("return document.body.textContent.includes('built without the console');")
        if not placeholder:
            mounted = wd.poll("return document.querySelector('.status-bar .version') !== null"
                              " && document.querySelector('button.messages') !== null;",
                              lambda v: v is True)
            check(mounted is True, "the embedded console mounts its root view against the real back end")

        shot = wd.s("GET", "/screenshot")
        if isinstance(shot, str):
            path = os.path.join(opts.out, "console.png")
            with open(path, "wb") as f:
                f.write(base64.b64decode(shot))
            check(os.path.getsize(path) > 1000, f"screenshot saved to {path}")
        else:
            check(False, f"screenshot ({shot})")

        log = os.path.join(home, ".local/share/vorn-ziru/vorn-ziru.log")
        check(os.path.exists(log) and "vorn-cart starting" in open(log, encoding="utf-8").read(),
              "the program logs under the temporary HOME")

        # Only the console window bears the program's title (GDK's hidden client leader is
        # named after the application), so a close request sent by name reaches it, and with
        # the exit rule not asking about jobs the program ends.
        named = poll(lambda: named_windows("VORN Ziru"), lambda w: any(v for *_, v in w))
        check([(w, h, v) for _, w, h, v in named] == [(1280, 800, True)],
              f"one window is titled VORN Ziru, the shown 1280 x 800 one ({named})")
        # (A job the start-up began may still run: the exit rule then asks first, unless told not to.)
        settings = (wd.async_script(INVOKE, "get_settings", {}) or {}).get("ok") or {}
        saved = wd.async_script(INVOKE, "update_settings", {"settings": dict(settings, warn_jobs_at_exit=False)})
        check(settings != {} and saved == {"ok": None}, f"the exit is set not to ask about running jobs ({saved})")
        closed = close_by_name("VORN Ziru")
        check(closed is not None and closed == named[0][0], f"a close request by name reaches it ({closed})")
        gone = poll(lambda: named_windows("VORN Ziru"), lambda w: w == [], limit=20)
        check(gone == [], f"the close request ends the program ({gone})")
        wd.call("DELETE", f"/session/{wd.session}", timeout=20)
    finally:
        driver_proc.terminate()
        try:
            driver_proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            driver_proc.kill()
        shutil.rmtree(home, ignore_errors=True)

    print(f"e2e: {len(CHECKS) - len(FAILURES)} checks passed, {len(FAILURES)} failed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
