#!/usr/bin/env bash
# Runs the console's unit tests (Vitest + jsdom) and its type check, and closes with one
# plain line: "ui: N passed, M failed" (a failed type check counts as one failure).
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here/ui" || exit 1

if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  if ! npm ci --no-audit --no-fund --loglevel=error; then
    echo "ui: 0 passed, 1 failed"
    exit 1
  fi
fi

report=$(mktemp /tmp/vorn-ui-report.XXXXXX.json)
trap 'rm -f "$report"' EXIT
node node_modules/vitest/vitest.mjs run --reporter=default --reporter=json --outputFile="$report"
vitest_status=$?

counts=$(node -e '
  const fs = require("fs");
  try {
    const r = JSON.parse(fs.readFileSync(process.argv[1], "utf8"));
    const failed = r.numFailedTests + (r.numFailedTestSuites > 0 && r.numFailedTests === 0 ? 1 : 0);
    console.log(`${r.numPassedTests} ${failed}`);
  } catch (e) {
    console.log("0 1");
  }' "$report")
read -r passed failed <<<"$counts"
if [ "$vitest_status" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi

if ! node node_modules/svelte-check/bin/svelte-check --tsconfig ./tsconfig.json --fail-on-warnings --output human; then
  failed=$((failed + 1))
fi

echo "ui: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
