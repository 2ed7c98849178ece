#!/usr/bin/env bash
# Builds everything and runs every test: the main build's suites, the same unit suites
# under AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer, the fuzz
# targets for a short run, and the console's tests.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh" || exit 1
jobs=$(nproc)
status=0

export XDG_RUNTIME_DIR=$(mktemp -d /tmp/vorn-xdg.XXXXXX)
chmod 700 "$XDG_RUNTIME_DIR"

# The main build is the Release configuration a packager builds, with warnings as errors; the
# suites' own sources at -O1 (the code under test keeps -O3).
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_WERROR=ON \
  -DVORN_HARNESS_FLAGS=-O1 || exit 1
cmake --build "$here/build" -j "$jobs" || exit 1
# A failed test runs once more: the playout tests measure frame clocks and gaps on real
# threads, and a machine busy with the parallel run can stretch one wait past its bound.
ctest --test-dir "$here/build" -j "$jobs" --output-on-failure --timeout 300 --repeat until-pass:2 || status=1
# Every benchmark program for a few seconds: one that no longer starts or crashes fails here.
"$here/scripts/bench-smoke.sh" "$here/build" 5 || status=1

# Every suite again under AddressSanitizer + UndefinedBehaviorSanitizer, the real window's too.
cmake -S "$here" -B "$here/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Asan -DVORN_WERROR=ON -DVORN_BUILD_BENCH=OFF || exit 1
cmake --build "$here/build-asan" -j "$jobs" || exit 1  # the suites start the test tools and the program itself
ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$here/build-asan" -j "$jobs" --output-on-failure --timeout 600 --repeat until-pass:2 || status=1

# The same threads under ThreadSanitizer: runtime primitives, the media link, the outputs.
"$here/scripts/tsan.sh" || status=1
# Every fuzz target for 20 s from its committed seeds, which hold each input that once crashed it.
"$here/scripts/fuzz.sh" 20 || status=1

if [ -x "$here/scripts/test-ui.sh" ]; then
  "$here/scripts/test-ui.sh" || status=1
fi
exit $status
