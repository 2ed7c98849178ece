#!/usr/bin/env bash
# Builds VORN Ziru (installing what it needs first) and starts it. It builds in a folder of its
# own, build-run/, so that this and the test command (build/, other options) never rebuild
# each other's work.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
build="$here/build-run"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF
cmake --build "$build" --target vorn-ziru
exec "$build/vorn-ziru" "$@"
