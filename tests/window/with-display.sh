#!/usr/bin/env bash
# Runs a command on a fresh headless X display: a private 0700 XDG_RUNTIME_DIR, no session
# bus from outside (the program must cope without one), no accessibility bus.
set -euo pipefail
runtime=$(mktemp -d /tmp/vorn-xdg.XXXXXX)
chmod 700 "$runtime"
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR="$runtime" NO_AT_BRIDGE=1
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
xvfb-run -a -s '-screen 0 1280x800x24' "$@"
