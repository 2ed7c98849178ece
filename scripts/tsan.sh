#!/usr/bin/env bash
# Builds the runtime primitives', the media link's and the outputs' suites under
# ThreadSanitizer (their own build, build-tsan/) and runs them: the parts where threads
# meet (queues, locks, the sender's control and send threads, the output threads).
#   scripts/tsan.sh [build|run]   (both by default)
set -uo pipefail
step=${1:-all}
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VORN_TSAN_BUILD:-$here/build-tsan}
jobs=$(nproc)
# Instrumented threads run many times slower and each suite process runs several: one
# process per processor left the playouts' clocks short of time on an 8-processor machine
# (two on two processors kept them). The outputs' suites each run a whole playout (decoder,
# encoder, pacer, sender) against a real clock: more than two of them at once missed frame
# deadlines there, so they run two at a time.
run_jobs=$(( jobs > 2 ? jobs / 2 : jobs ))
out_jobs=$(( run_jobs < 2 ? run_jobs : 2 ))
suites=(core kvq outputs)
targets=()
for s in "${suites[@]}"; do
  [ -d "$here/tests/$s" ] && targets+=("test_$s")
done
if [ "$step" != run ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Tsan -DVORN_WERROR=ON -DVORN_BUILD_UI=OFF -DVORN_BUILD_BENCH=OFF \
    -DVORN_UNITY=${VORN_UNITY:-OFF} >/dev/null || exit 1
  # The output suites drive the program (the test host) with the NDI stand-in beside it.
  cmake --build "$build" -j "$jobs" --target "${targets[@]}" kvq-probe kvq-testsend vorn-testhost ndi_shim || exit 1
fi
[ "$step" = build ] && exit 0
# Every report goes to a file of its own, so a race fails the run even when the test it hit
# passes.
reports="$build/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
status=0
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4 log_path=$reports/report suppressions=$here/tests/tsan.supp"
for s in "${suites[@]}"; do
  [ -d "$here/tests/$s" ] || continue
  j=$run_jobs
  [ "$s" = outputs ] && j=$out_jobs
  ctest --test-dir "$build" -j "$j" --output-on-failure --timeout 900 -L "^$s\$" || status=1
done
if compgen -G "$reports/report*" >/dev/null; then
  echo "tsan: ThreadSanitizer reports:"
  cat "$reports"/report*
  status=1
fi
exit $status
