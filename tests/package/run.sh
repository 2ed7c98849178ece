#!/usr/bin/env bash
# The Debian package as a user gets it, from a build folder that scripts/package.sh packaged:
#   tests/package/run.sh BUILD_FOLDER
# lintian finds no error in it; it holds exactly the files an install puts under a prefix (an
# install into a prefix with spaces included), so a file missing from either fails here; then
# the program unpacked from it runs (run_installed.py): in a private network namespace, under
# a headless X server, read-only, with a private HOME, beside a second installed copy.
# Closes with "package: N passed, M failed".
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

# The folder where both installed trees stand is made read-only inside the namespace before
# the program starts: neither copy may need to write where it is installed or started from.
if [ "${1:-}" = --inside ]; then
  shift
  scratch=$1
  shift
  mount --bind "$scratch/trees" "$scratch/trees" && mount -o remount,bind,ro "$scratch/trees" || exit 1
  exec "$repo/tests/window/with-display.sh" dbus-run-session -- /usr/bin/python3 "$here/run_installed.py" "$@"
fi

build=$(cd "${1:?usage: run.sh BUILD_FOLDER}" && pwd)
debs=("$build"/vorn-ziru_*_amd64.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "package: no single vorn-ziru_*_amd64.deb in $build (scripts/package.sh makes it)"
  echo "package: 0 passed, 1 failed"
  exit 1
fi
deb=${debs[0]}

# Every path below here holds a space.
scratch=$(mktemp -d "/tmp/vorn package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
root="$scratch/trees/package root"
prefix="$scratch/trees/install prefix"
mkdir -p "$root"

passed=0
failed=0
check() {
  if [ "$1" -eq 0 ]; then
    echo "ok   $2"
    passed=$((passed + 1))
  else
    echo "FAIL $2"
    failed=$((failed + 1))
  fi
}

# What an installed tree holds, relative to its prefix: nothing less, nothing more.
expected=$(sort <<'EOF'
bin/vorn-ziru
lib/libndi_shim.so.1
lib/libndi_shim.so.1.0.0
share/applications/org.vornziru.VornZiru.desktop
share/doc/vorn-ziru/LICENCES.md
share/doc/vorn-ziru/README.md
share/doc/vorn-ziru/changelog.gz
share/doc/vorn-ziru/copyright
share/doc/vorn-ziru/led_board-7.ttf-OFL-1.1.txt
share/icons/hicolor/128x128/apps/org.vornziru.VornZiru.png
share/icons/hicolor/256x256/apps/org.vornziru.VornZiru.png
share/icons/hicolor/48x48/apps/org.vornziru.VornZiru.png
share/icons/hicolor/512x512/apps/org.vornziru.VornZiru.png
share/icons/hicolor/64x64/apps/org.vornziru.VornZiru.png
EOF
)
# Says what a tree lacks or has beyond the list; status 1 when either.
compare_tree() {
  local tree=$1 found
  found=$(cd "$tree" && find . -mindepth 1 \( -type f -o -type l \) | sed 's|^\./||' | sort)
  local missing extra
  missing=$(comm -23 <(echo "$expected") <(echo "$found"))
  extra=$(comm -13 <(echo "$expected") <(echo "$found"))
  [ -n "$missing" ] && echo "$missing" | sed 's/^/       missing: /'
  [ -n "$extra" ] && echo "$extra" | sed 's/^/       not expected: /'
  [ -z "$missing" ] && [ -z "$extra" ]
}

lintian --fail-on error "$deb" >"$scratch/lintian.txt" 2>&1
lint_status=$?
grep -v '^running with root privileges' "$scratch/lintian.txt" | sed 's/^/       /'
check "$lint_status" "lintian reports no error in $(basename "$deb")"

dpkg -x "$deb" "$root"
compare_tree "$root/usr"
check $? "the package holds every file an installed tree needs"
fields=$(dpkg-deb -f "$deb" Depends)
missing_deps=""
for dep in ffmpeg yt-dlp libwebkit2gtk-4.1-0 libmpv2; do
  grep -qE "(^|, )$dep( |,|$)" <<<"$fields" || missing_deps+=" $dep"
done
check "$([ -z "$missing_deps" ] && echo 0 || echo 1)" "the package depends on the tools it runs and the libraries it links (missing:${missing_deps:- none})"

cmake --install "$build" --prefix "$prefix" >/dev/null
compare_tree "$prefix"
check $? "cmake --install into a prefix with spaces lays out the same files"

for tree in "$root/usr" "$prefix"; do
  shim=$(ldd "$tree/bin/vorn-ziru" | sed -n 's/^\s*libndi_shim\.so\.1 => \(.*\) (0x.*$/\1/p')
  [ "$(readlink -f "$shim")" = "$(readlink -f "$tree/lib/libndi_shim.so.1")" ]
  check $? "the program in $(basename "$tree") loads the shim from its own lib/ ($shim)"
done
desktop-file-validate "$root/usr/share/applications/org.vornziru.VornZiru.desktop"
check $? "the launcher is a valid desktop entry"

if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
  check 1 "the unpacked program runs (needs root for its network namespace)"
else
  "$repo/tests/netns-run.sh" "$here/run.sh" --inside "$scratch" \
    --package-bin "$root/usr/bin/vorn-ziru" --second-bin "$prefix/bin/vorn-ziru" \
    --launcher "$root/usr/share/applications/org.vornziru.VornZiru.desktop"
  check $? "the unpacked program runs, answers and leaves nothing behind"
fi

echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
