#!/usr/bin/env bash
# Builds the optimised benchmarks, runs the on-air figures side by side with the ffmpeg (or bare
# socket) reference in the same run, prints one table and writes it to docs/performance.md.
#   scripts/bench.sh            full run (60 s playouts)
#   VORN_BENCH_SECS=5 scripts/bench.sh   a short run of everything
# Every run happens inside tests/netns-run.sh: nothing leaves the machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VORN_BENCH_BUILD:-$root/build-bench}
# The optimised build with symbols, so perf and callgrind can say where the time goes.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_BUILD_UI=OFF >/dev/null
ninja -C "$build" -j"${VORN_BENCH_JOBS:-4}" engine_decode raw_playout_bench kvq_send audio_mix_bench \
  fire_latency_bench library_cmds_bench engine_encode soak_bench ndi_output_bench kvq_timing_bench \
  kvq-probe vorn-testhost
exec "$root/tests/netns-run.sh" python3 "$root/scripts/bench_figures.py" "$root" "$build"
