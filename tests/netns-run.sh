#!/usr/bin/env bash
# Runs a command in a private network namespace whose only interface is lo, with multicast
# on and 224.0.0.0/4 routed through lo from 127.0.0.1, so announces and test traffic can
# never leave on this machine's real interfaces. Needs root (CI runs as root).
# The X servers' socket folder is private too: an X server's abstract socket is already the
# namespace's own, and with a shared folder a server in another namespace that took the same
# display number replaced (and on its way out removed) this one's socket file.
# The shared-memory folder is private as well: tests side by side use the same stream names,
# and a sender that takes over a live ring of that name resizes it under the other test's
# writer.
set -euo pipefail
if [ "${VORN_IN_NETNS:-}" != "1" ]; then
  exec unshare --net --mount -- env VORN_IN_NETNS=1 "$0" "$@"
fi
ip link set lo up
ip link set lo multicast on
ip route replace 224.0.0.0/4 dev lo src 127.0.0.1
mkdir -p /tmp/.X11-unix
mount -t tmpfs -o mode=1777,size=1m vorn-x11 /tmp/.X11-unix
mount -t tmpfs -o mode=1777 vorn-shm /dev/shm
exec "$@"
