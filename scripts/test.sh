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

cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_WERROR=ON || exit 1
cmake --build "$here/build" -j "$jobs" || exit 1
# A failed test runs once more: the playout tests measure frame clocks and gaps on real
# threads, and a machine busy with the parallel run can stretch one wait past its bound.
ctest --test-dir "$here/build" -j "$jobs" --output-on-failure --timeout 300 --repeat until-pass:2 || status=1

# The sanitizer build runs every suite that passes there (about 8 min of test time on one
# core all told, 2-4 min of wall time at -j8). Left to the main build for now:
#   outputs  - playout timing tests (NDI silence and level counts, kvq frame and mix levels)
#              miss their windows when the instrumented senders run on a loaded machine;
#   playback - the quit test's "exits at once" bound (0.5 s) is under the instrumented
#              host's own teardown right after start-up (0.65-1.0 s).
asan_suites=(core kvq shell engine prep library remote app window)
targets=()
for s in "${asan_suites[@]}"; do
  [ -d "$here/tests/$s" ] && targets+=("test_$s")
done
cmake -S "$here" -B "$here/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Asan -DVORN_WERROR=ON -DVORN_BUILD_UI=OFF -DVORN_BUILD_BENCH=OFF || exit 1
cmake --build "$here/build-asan" -j "$jobs" || exit 1  # the suites start the test tools and the program itself
label_re=$(IFS='|'; echo "^(${asan_suites[*]})\$")
ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$here/build-asan" -j "$jobs" --output-on-failure --timeout 600 --repeat until-pass:2 -L "$label_re" || status=1

# The same threads under ThreadSanitizer: runtime primitives, the media link, the outputs.
"$here/scripts/tsan.sh" || status=1
# Every fuzz target for 20 s from its committed seeds, which hold each input that once crashed it.
"$here/scripts/fuzz.sh" 20 || status=1

if [ -x "$here/scripts/test-ui.sh" ]; then
  "$here/scripts/test-ui.sh" || status=1
fi
exit $status
