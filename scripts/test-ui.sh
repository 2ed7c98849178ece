#!/usr/bin/env bash
# Runs the console's tests: the unit tests (Vitest + jsdom), the type check, and the
# browser tests (the production build in headless Chromium, inside a private network
# namespace when we may make one). Closes with one plain line over all three:
# "ui: N passed, M failed" (a failed type check counts as one failure).
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here/ui" || exit 1

if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  if ! npm ci --no-audit --no-fund --loglevel=error; then
    echo "ui: 0 passed, 1 failed"
    exit 1
  fi
fi

counts=$(mktemp -d /tmp/vorn-ui-counts.XXXXXX)
trap 'rm -rf "$counts"' EXIT
passed=0
failed=0
add_counts() {
  local p=0 f=1
  if [ -s "$1" ]; then read -r p f <"$1"; fi
  passed=$((passed + p))
  failed=$((failed + f))
}

node scripts/vitest-summary.mjs --counts "$counts/unit"
add_counts "$counts/unit"

if ! node node_modules/svelte-check/bin/svelte-check --tsconfig ./tsconfig.json --fail-on-warnings --output human; then
  failed=$((failed + 1))
fi

e2e=(node scripts/vitest-summary.mjs --config vitest.e2e.config.ts --counts "$counts/e2e")
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  "$here/tests/netns-run.sh" "${e2e[@]}"
else
  "${e2e[@]}"
fi
add_counts "$counts/e2e"

# The console on the real back end in the real window: the main build's program, when it
# embeds the console (a build without Node shows a placeholder page).
smoke_build=${VORN_BUILD_DIR:-$here/build}
if [ -x "$smoke_build/vorn-ziru" ] && grep -q '^VORN_BUILD_UI:BOOL=ON' "$smoke_build/CMakeCache.txt" 2>/dev/null \
  && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  VORN_BUILD_DIR="$smoke_build" bash "$here/ui/e2e/real/run.sh" | tee "$counts/smoke.log"
  line=$(grep -E '^ui: [0-9]+ passed, [0-9]+ failed$' "$counts/smoke.log" | tail -n1)
  if [ -n "$line" ]; then
    set -- $line
    echo "$2 $4" >"$counts/smoke"
  fi
  add_counts "$counts/smoke"
fi

echo "ui: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
