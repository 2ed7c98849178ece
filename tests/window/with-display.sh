#!/usr/bin/env bash
# Runs a command on a fresh headless X display (Xvfb, 1280x800x24), started and stopped by
# pid. The server picks a free display number itself (-displayfd). Also: a private 0700
# XDG_RUNTIME_DIR, no session bus from outside (the program must cope without one), no
# accessibility bus.
set -uo pipefail
runtime=$(mktemp -d /tmp/vorn-xdg.XXXXXX)
chmod 700 "$runtime"
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; fi
  rm -rf "$runtime"
}
trap cleanup EXIT

# A server in another network namespace cannot see this one's abstract socket, so two started
# side by side can both take a number; the loser ends itself after announcing it. The server
# counts as started once it is still running 200 ms after its number came and answers.
number=
for attempt in 1 2 3 4 5; do
  : >"$runtime/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$runtime/display" 2>"$runtime/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 1 200); do
    [ -s "$runtime/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.025
  done
  number=$(head -n1 "$runtime/display")
  sleep 0.2
  if [ -n "$number" ] && kill -0 "$xvfb_pid" 2>/dev/null && xwininfo -root -display ":$number" >/dev/null 2>&1 \
    && kill -0 "$xvfb_pid" 2>/dev/null; then
    break
  fi
  kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null
  xvfb_pid=
  number=
  sleep "0.$attempt"
done
if [ -z "$number" ]; then cat "$runtime/xvfb.log" >&2; echo "with-display: Xvfb did not start" >&2; exit 1; fi

export DISPLAY=":$number" XDG_RUNTIME_DIR="$runtime" NO_AT_BRIDGE=1
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY XAUTHORITY
"$@"
