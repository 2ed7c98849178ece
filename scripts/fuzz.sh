#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (their own build, build-fuzz/) and runs each for
# the given number of seconds (default 60), all at once, from the committed seed corpus.
# The seeds include every input that once crashed a target, so each run also replays
# them. Ends with one line per target: executions per second and edges covered.
# A crash stops that target, keeps its input under build-fuzz/artifacts/ and fails the run.
#   scripts/fuzz.sh [--build-only|--run-only] [seconds]
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
step=all
case "${1:-}" in
  --build-only) step=build; shift ;;
  --run-only) step=run; shift ;;
esac
secs=${1:-60}
build=${VORN_FUZZ_BUILD:-$here/build-fuzz}

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found (scripts/install-deps.sh installs it)"
  exit 1
fi
if [ "$step" != run ]; then
  CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz -DVORN_WERROR=ON -DVORN_BUILD_FUZZ=ON \
    -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF -DVORN_BUILD_UI=OFF -DVORN_UNITY=${VORN_UNITY:-OFF} >/dev/null || exit 1
  ninja -C "$build" -j "$(nproc)" fuzz_all || exit 1
fi
[ "$step" = build ] && exit 0

targets=()
for seeds in "$here"/fuzz/corpus/*/; do
  targets+=("$(basename "$seeds")")
done
mkdir -p "$build/artifacts" "$build/logs"
# The targets never open a socket, but they do run the route handlers: keep them off the
# real network like every test.
wrap=()
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then wrap=("$here/tests/netns-run.sh"); fi

pids=()
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  mkdir -p "$work"
  # Each run starts from the seeds plus what earlier local runs found.
  "${wrap[@]}" "$build/fuzz/fuzz_$t" -max_total_time="$secs" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/artifacts/$t-" "$work" "$here/fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if ! wait "${pids[$i]}"; then
    failed=$((failed + 1))
    echo "fuzz: $t FAILED (log: $build/logs/$t.log)"
    grep -E 'ERROR|SUMMARY|Test unit written' "$build/logs/$t.log" | head -5
  fi
  execs=$(grep -m1 '^stat::average_exec_per_sec' "$build/logs/$t.log" | awk '{print $2}')
  edges=$(grep -oE 'cov: [0-9]+' "$build/logs/$t.log" | tail -1 | awk '{print $2}')
  echo "fuzz: $t ${execs:-?} exec/s, ${edges:-?} edges"
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz: $failed of ${#targets[@]} targets failed"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${secs} s each without a finding"
