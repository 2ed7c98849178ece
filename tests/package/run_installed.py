#!/usr/bin/env python3
"""The installed program as a user starts it: the copy unpacked from the package opens its
window with the console (driven by WebKitWebDriver), the remote-control API answers
/list/scene on its port, a second installed copy started meanwhile says why it cannot take
that port and closes again, and once the first is closed no process, port, shared-memory
region or temporary file of either is left.

Both copies start from a read-only folder with one private HOME and TMPDIR. Run by
tests/package/run.sh under a display and a session bus of its own (as on a desktop, whose
session services are not the program's to end) inside tests/netns-run.sh.
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "window"))
from e2e import CHECKS, FAILURES, INVOKE, WebDriver, check, close_window, free_port, named_windows, poll  # noqa: E402

TITLE = "VORN Ziru"
API_PORT = 7878  # the api_port setting's default
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # loopback only


def processes_of(binary, parent=None):
    """The pids of processes whose executable is `binary` (and whose parent is `parent`, when
    given: a child the program is starting runs its executable until it execs)."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") != binary:
                    continue
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):  # gone meanwhile, or a kernel thread
                continue
            if parent is None or ppid == parent:
                pids.append(int(entry))
    return pids


def marked_processes(marker):
    """The pids of processes, other than this one, whose environment carries `marker`: the
    programs and every child they started."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != os.getpid():
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if marker.encode() in f.read().split(b"\0"):
                        pids.append(int(entry))
            except OSError:
                pass
    return pids


def describe(pids):
    """Each process as pid, parent and command line, for a report."""
    out = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            with open(f"/proc/{pid}/stat") as f:
                ppid = f.read().rsplit(")", 1)[1].split()[1]
        except OSError:
            continue
        out.append(f"{pid} (parent {ppid}): {cmd[:160]}")
    return "; ".join(out)


def windows_of(pid):
    """The shown windows titled TITLE that the process `pid` owns (_NET_WM_PID)."""
    from Xlib import X, display
    dpy = display.Display()
    pid_atom = dpy.intern_atom("_NET_WM_PID")
    found = []
    for xid, _, _, viewable in named_windows(TITLE):
        try:
            owner = dpy.create_resource_object("window", xid).get_full_property(pid_atom, X.AnyPropertyType)
        except Exception:  # a window that went away meanwhile
            continue
        if viewable and owner is not None and list(owner.value) == [pid]:
            found.append(xid)
    dpy.close()
    return found


def wm_class(xid):
    """The window's WM_CLASS as (instance, class)."""
    from Xlib import display
    dpy = display.Display()
    try:
        return dpy.create_resource_object("window", xid).get_wm_class()
    finally:
        dpy.close()


def desktop_entry_value(path, key):
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith(key + "="):
                return line.split("=", 1)[1].strip()
    return None


def list_scenes():
    """The API's answer to /list/scene as (status, parsed body), or (None, error text)."""
    try:
        with OPENER.open(f"http://127.0.0.1:{API_PORT}/list/scene", timeout=5) as resp:
            return resp.status, json.loads(resp.read())
    except Exception as e:  # refused, timed out, not JSON
        return None, str(e)


def listening(port):
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--package-bin", required=True, help="the program unpacked from the package")
    ap.add_argument("--second-bin", required=True, help="a second installed copy")
    ap.add_argument("--launcher", required=True, help="the package's desktop entry")
    opts = ap.parse_args()

    home = tempfile.mkdtemp(prefix="vorn-package-home-")
    tmp = tempfile.mkdtemp(prefix="vorn-package-tmp-")
    marker = f"VORN_PACKAGE_RUN={os.getpid()}"
    env = dict(os.environ, HOME=home, TMPDIR=tmp)
    env.update([marker.split("=", 1)])
    # Where a user would be: started from a folder that cannot be written (the read-only
    # tree the program is installed in).
    start_dir = os.path.dirname(opts.package_bin)
    shm_before = set(os.listdir("/dev/shm"))
    log = os.path.join(home, ".local/share/vorn-ziru/vorn-ziru.log")

    check(bool(os.statvfs(start_dir).f_flag & os.ST_RDONLY), f"the programs start from a read-only folder ({start_dir})")
    port = free_port()
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, cwd=start_dir,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wd = WebDriver(port)
    second = None
    try:
        check(wd.wait_ready(), "WebKitWebDriver is ready")
        started = wd.start(opts.package_bin)
        check(wd.session is not None, f"a session starts the unpacked program ({json.dumps(started)[:200]})")
        if wd.session is None:
            return 1
        title = wd.poll("return document.readyState === 'complete' ? document.title : null;",
                        lambda v: v is not None)
        check(title == TITLE, f"the window shows the console page, title {title!r}")
        mounted = wd.poll("return document.querySelector('[data-tip=\"Operator messages and errors\"]') !== null;",
                          lambda v: v is True)
        check(mounted is True, "the console embedded in the package mounts against its back end")
        first = processes_of(opts.package_bin, parent=driver.pid)
        check(len(first) == 1, f"the session's program is the unpacked one ({first})")
        shown = poll(lambda: windows_of(first[0]) if first else [], bool)
        check(len(shown) == 1, f"it shows one window titled {TITLE!r} ({shown})")
        # A desktop ties the window to its launcher (the launcher's icon and name in the dock)
        # by this class.
        startup_class = desktop_entry_value(opts.launcher, "StartupWMClass")
        classes = wm_class(shown[0]) if shown else None
        check(classes is not None and startup_class in classes,
              f"the window's class {classes} is the launcher's StartupWMClass {startup_class!r}")

        status, scenes = poll(list_scenes, lambda r: r[0] is not None)
        check(status == 200 and isinstance(scenes, dict) and isinstance(scenes.get("scenes"), list),
              f"the API answers /list/scene on port {API_PORT} ({status}, {scenes})")
        check("vorn-cart starting" in read_text(log), "the program logs under the private HOME")
        # Start-up may have begun a job; the exit then asks first, unless told not to.
        settings = (wd.async_script(INVOKE, "get_settings", {}) or {}).get("ok") or {}
        saved = wd.async_script(INVOKE, "update_settings", {"settings": dict(settings, warn_jobs_at_exit=False)})
        check(settings.get("api_port") == API_PORT and saved == {"ok": None},
              f"the exit is set not to ask about running jobs ({saved})")

        logged_before = len(read_text(log))
        second = subprocess.Popen([opts.second_bin], env=env, cwd=start_dir,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        said = poll(lambda: read_text(log)[logged_before:],
                    lambda t: "bind API listener" in t, limit=20)
        check("bind API listener: Address already in use" in said,
              f"a second installed copy says why it cannot take the API port ({said[-300:]!r})")
        second_windows = poll(lambda: windows_of(second.pid), bool, limit=20)
        check(len(second_windows) == 1, f"the second copy still opens its window ({second_windows})")
        check(list_scenes()[0] == 200, "the first copy keeps answering the API")
        for xid in second_windows:
            close_window(xid)
        try:
            code = second.wait(timeout=20)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, f"the second copy ends when its window is closed (status {code})")

        for xid in windows_of(first[0]) if first else []:
            close_window(xid)
        gone = poll(lambda: processes_of(opts.package_bin), lambda p: p == [], limit=20)
        check(gone == [], f"closing the window ends the unpacked program ({gone})")
        wd.call("DELETE", f"/session/{wd.session}", timeout=20)
    finally:
        driver.terminate()
        try:
            driver.wait(timeout=10)
        except subprocess.TimeoutExpired:
            driver.kill()
        if second is not None and second.poll() is None:
            second.kill()
            second.wait()

    # What the programs and their web processes could leave: any of them still running, the
    # API port held, a shared-memory region, a file in the temporary folder.
    left = poll(lambda: marked_processes(marker), lambda p: p == [], limit=10)
    check(left == [], f"no process of either copy is left ({describe(left)})")
    check(not listening(API_PORT), f"nothing listens on port {API_PORT} any more")
    shm_left = sorted(set(os.listdir("/dev/shm")) - shm_before)
    check(shm_left == [], f"no shared-memory region is left ({shm_left})")
    tmp_left = sorted(os.listdir(tmp))
    check(tmp_left == [], f"nothing is left in TMPDIR ({tmp_left})")
    for pid in left:
        os.kill(pid, 9)
    shutil.rmtree(home, ignore_errors=True)
    shutil.rmtree(tmp, ignore_errors=True)

    print(f"installed: {len(CHECKS) - len(FAILURES)} checks passed, {len(FAILURES)} failed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
