#!/usr/bin/env bash
# Builds the runtime primitives', the media link's and the outputs' suites under
# ThreadSanitizer (their own build, build-tsan/) and runs them: the parts where threads
# meet (queues, locks, the sender's control and send threads, the output threads).
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VORN_TSAN_BUILD:-$here/build-tsan}
jobs=$(nproc)
suites=(core kvq outputs)
targets=()
for s in "${suites[@]}"; do
  [ -d "$here/tests/$s" ] && targets+=("test_$s")
done
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Tsan -DVORN_BUILD_UI=OFF -DVORN_BUILD_BENCH=OFF >/dev/null || exit 1
cmake --build "$build" -j "$jobs" --target "${targets[@]}" kvq-probe kvq-testsend || exit 1
label_re=$(IFS='|'; echo "^(${suites[*]})\$")
# halt_on_error: a race fails its test instead of scrolling past.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4" \
  ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 900 -L "$label_re"
