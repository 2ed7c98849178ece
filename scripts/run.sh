#!/usr/bin/env bash
# Builds VORN Ziru (installing what it needs first) and starts it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF
cmake --build "$here/build" --target vorn-ziru
exec "$here/build/vorn-ziru" "$@"
