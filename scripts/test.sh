#!/usr/bin/env bash
# Builds everything and runs every test: the main build's suites, the same unit suites
# under AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer, the fuzz
# targets for a short run, and the console's tests.
#
# The suites spend much of their time waiting on real clocks (playouts, timeouts), so the
# sanitizer and fuzz builds run one after the other in the background at idle priority
# while the suites before them run: they take only the processor time the suites leave,
# and each suite waits for its own build. Their output goes to build-logs/.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh" || exit 1
# A full disk shows up later as odd failures all over; say up front how much room there is.
df -h "$here" /tmp /dev/shm 2>/dev/null | sed 's/^/test: /'
jobs=$(nproc)
status=0

# Which folder may include which, read from the sources and the CMake files: no build needed.
"$here/scripts/check-includes.py" || status=1

export XDG_RUNTIME_DIR=$(mktemp -d /tmp/vorn-xdg.XXXXXX)
chmod 700 "$XDG_RUNTIME_DIR"
# From scratch, sources compiled several to a unit take about half the time (the test suites'
# in every build, the libraries' in the sanitizer and fuzz builds).
export VORN_UNITY=ON

logs="$here/build-logs"
rm -rf "$logs"
mkdir -p "$logs"

# Idle scheduling where the kernel allows it, the lowest nice value otherwise.
idle() {
  if command -v chrt >/dev/null && chrt --idle 0 true 2>/dev/null; then
    chrt --idle 0 "$@"
  else
    nice -n 19 "$@"
  fi
}

# Waits for a background build and says how it went; its log is shown when it failed.
await_build() {
  local name=$1
  while [ ! -f "$logs/$name.rc" ]; do
    if ! kill -0 "$builder" 2>/dev/null && [ ! -f "$logs/$name.rc" ]; then
      echo "test: the $name build never finished"
      return 1
    fi
    sleep 2
  done
  local rc
  rc=$(cat "$logs/$name.rc")
  if [ "$rc" != 0 ]; then
    echo "test: the $name build failed (exit $rc); the end of its log:"
    tail -n 60 "$logs/$name.log"
    return 1
  fi
  echo "test: the $name build is done"
}

# The main build is the Release configuration a packager builds, with warnings as errors; the
# suites' own sources at -O1 (the code under test keeps -O3).
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_WERROR=ON \
  -DVORN_HARNESS_FLAGS=-O1 -DVORN_UNITY_TESTS=ON || exit 1
cmake --build "$here/build" -j "$jobs" || exit 1

# The builds the later runs need, in the order they are needed.
(
  run_build() {
    local name=$1
    shift
    idle "$@" >"$logs/$name.log" 2>&1
    echo $? >"$logs/$name.rc"
  }
  run_build asan bash -c "cmake -S '$here' -B '$here/build-asan' -G Ninja -DCMAKE_BUILD_TYPE=Asan -DVORN_WERROR=ON \
    -DVORN_BUILD_BENCH=OFF -DVORN_UNITY=ON && cmake --build '$here/build-asan' -j $jobs"
  run_build tsan "$here/scripts/tsan.sh" build
  run_build fuzz "$here/scripts/fuzz.sh" --build-only
) &
builder=$!

# No test is run twice: one that fails under load is a fault to mend, not to retry.
ctest --test-dir "$here/build" -j "$jobs" --output-on-failure --timeout 300 || status=1
# Every benchmark program for a few seconds: one that no longer starts or crashes fails here.
"$here/scripts/bench-smoke.sh" "$here/build" 5 || status=1
if [ -x "$here/scripts/test-ui.sh" ]; then
  "$here/scripts/test-ui.sh" || status=1
fi

# Every suite again under AddressSanitizer + UndefinedBehaviorSanitizer, the real window's too.
# An instrumented playout needs about twice the processor time of an optimised one, and the
# ThreadSanitizer and fuzz builds compile beside it: one suite process per two processors
# (two at the least) keeps its clocks in time where one per processor missed them.
asan_jobs=$(( jobs / 2 > 2 ? jobs / 2 : 2 ))
if await_build asan; then
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$here/build-asan" -j "$asan_jobs" --output-on-failure --timeout 600 || status=1
else
  status=1
fi

# The same threads under ThreadSanitizer: runtime primitives, the media link, the outputs.
if await_build tsan; then
  "$here/scripts/tsan.sh" run || status=1
else
  status=1
fi
# Every fuzz target for 20 s from its committed seeds, which hold each input that once crashed it.
if await_build fuzz; then
  "$here/scripts/fuzz.sh" --run-only 20 || status=1
else
  status=1
fi

# The Debian package of the main build, and the program as it runs from it.
if "$here/scripts/package.sh" "$here/build"; then
  "$here/tests/package/run.sh" "$here/build" || status=1
else
  echo "test: the package could not be built"
  status=1
fi

wait "$builder"
exit $status
