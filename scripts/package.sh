#!/usr/bin/env bash
# Builds the Debian package vorn-ziru_<version>_amd64.deb and says where it is.
#   scripts/package.sh [BUILD_FOLDER]
# Without a folder it makes a Release build of the program alone in build-package/. A folder
# that is already configured (the test command packages its own build/) is built as it is
# set up, so nothing compiled there is compiled again; of it only what the package holds is
# built.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-package}
"$here/scripts/install-deps.sh"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF
fi
build=$(cd "$build" && pwd)
cmake --build "$build" --target vorn-ziru ndi_shim vorn_package_docs
rm -f "$build"/vorn-ziru_*_amd64.deb
(cd "$build" && cpack -G DEB >/dev/null 2>"$build/cpack.log") || { cat "$build/cpack.log" >&2; exit 1; }
deb=$(ls "$build"/vorn-ziru_*_amd64.deb)
echo "package: $deb"
