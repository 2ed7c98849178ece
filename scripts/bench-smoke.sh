#!/usr/bin/env bash
# Starts every benchmark program of a build for a few seconds, one after the other, so one
# that no longer starts, crashes or fails its own checks fails the run. Figures are never
# compared: the run is far too short and the machine is shared with the tests.
#   scripts/bench-smoke.sh [build dir] [seconds per program]
# A program still running when its time is up has passed (most run for minutes in full).
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
secs=${2:-5}
logs="$build/bench-smoke"
rm -rf "$logs"
mkdir -p "$logs"

wrap=()
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then wrap=("$here/tests/netns-run.sh"); fi

ran=0
failed=0
for b in "$build"/bench/*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  name=$(basename "$b")
  run=("${wrap[@]}")
  # The bridge benchmark drives the real window.
  [ "$name" = bridge_bench ] && run+=("$here/tests/window/with-display.sh")
  # Short auto-sized iterations, short playouts and soaks. The time limit sits innermost, so
  # its SIGINT reaches the program itself (SIGKILL if it lingers).
  VORN_BENCH_SECS=2 VORN_BENCH_SOAK_SECS=2 \
    "${run[@]}" timeout -s INT -k 5 "$secs" "$b" --benchmark_min_time=0.01 >"$logs/$name.log" 2>&1
  rc=$?
  ran=$((ran + 1))
  # 124: still running at the time limit; 137: it had to be killed after it.
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 124 ] && [ "$rc" -ne 137 ]; then
    failed=$((failed + 1))
    echo "bench-smoke: $name FAILED with status $rc (log: $logs/$name.log)"
    tail -n 15 "$logs/$name.log"
  fi
done
if [ "$ran" -eq 0 ]; then
  echo "bench-smoke: no benchmark programs in $build/bench"
  exit 1
fi
echo "bench-smoke: $((ran - failed)) of $ran benchmark programs started and ran ${secs} s without a fault"
[ "$failed" -eq 0 ]
