#!/usr/bin/env bash
# Runs a command on a fresh headless X display (Xvfb, 1280x800x24), started and stopped by
# pid. The server picks a free display number itself (-displayfd), so window tests that
# run side by side never race for one. Also: a private 0700 XDG_RUNTIME_DIR, no session
# bus from outside (the program must cope without one), no accessibility bus.
set -uo pipefail
runtime=$(mktemp -d /tmp/vorn-xdg.XXXXXX)
chmod 700 "$runtime"
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; fi
  rm -rf "$runtime"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$runtime/display" 2>"$runtime/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 200); do
  [ -s "$runtime/display" ] && break
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then cat "$runtime/xvfb.log" >&2; exit 1; fi
  sleep 0.025
done
number=$(head -n1 "$runtime/display")
if [ -z "$number" ]; then echo "with-display: Xvfb did not start" >&2; exit 1; fi

export DISPLAY=":$number" XDG_RUNTIME_DIR="$runtime" NO_AT_BRIDGE=1
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY XAUTHORITY
"$@"
