#!/usr/bin/env bash
# The smoke run's frame: a private network namespace (only lo), a headless X server of the
# window's size, a private runtime folder and no session bus from outside.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
if [ "${VORN_SMOKE_FRAMED:-}" != "1" ]; then
  exec "$repo/tests/netns-run.sh" env VORN_SMOKE_FRAMED=1 \
    xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$0" "$@"
fi
runtime=$(mktemp -d /tmp/vorn-xdg.XXXXXX)
chmod 700 "$runtime"
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR="$runtime" NO_AT_BRIDGE=1
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
# The smoke run, the local player's run and the look of the window; one closing line over all.
passed=0 failed=0 status=0
for script in smoke.mjs player.mjs look.mjs; do
  args=()
  [ "$script" = smoke.mjs ] && args=("$@")
  node "$here/$script" "${args[@]}" | tee "$runtime/out"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  counts=$(sed -nE 's/^ui: ([0-9]+) passed, ([0-9]+) failed$/\1 \2/p' "$runtime/out" | tail -n1)
  [ -n "$counts" ] || counts="0 1"
  passed=$((passed + ${counts% *}))
  failed=$((failed + ${counts#* }))
done
echo "ui: $passed passed, $failed failed"
exit $status
