#!/usr/bin/env bash
# Runs a command in a private network namespace whose only interface is lo, with multicast
# on and 224.0.0.0/4 routed through lo from 127.0.0.1, so announces and test traffic can
# never leave on this machine's real interfaces. Needs root (CI runs as root).
set -euo pipefail
if [ "${VORN_IN_NETNS:-}" != "1" ]; then
  exec unshare --net -- env VORN_IN_NETNS=1 "$0" "$@"
fi
ip link set lo up
ip link set lo multicast on
ip route replace 224.0.0.0/4 dev lo src 127.0.0.1
exec "$@"
