// Runs Vitest (arguments passed on) and closes with one plain line from its JSON report:
// "ui: N passed, M failed". A suite that failed to load counts as a failure.
// With --counts FILE the two numbers are also written to FILE.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
let countsFile = null;
const i = args.indexOf('--counts');
if (i >= 0) {
  countsFile = args[i + 1];
  args.splice(i, 2);
}

const dir = mkdtempSync(join(tmpdir(), 'vorn-ui-report-'));
const report = join(dir, 'report.json');
const run = spawnSync(
  process.execPath,
  [join(uiDir, 'node_modules/vitest/vitest.mjs'), 'run', ...args, '--reporter=default', '--reporter=json', `--outputFile=${report}`],
  { cwd: uiDir, stdio: 'inherit' },
);

let passed = 0;
let failed = 1;
try {
  const r = JSON.parse(readFileSync(report, 'utf8'));
  passed = r.numPassedTests;
  failed = r.numFailedTests + (r.numFailedTestSuites > 0 && r.numFailedTests === 0 ? 1 : 0);
  if (r.numTotalTests === 0) failed = Math.max(failed, 1);
} catch {
  // no report: the run itself broke
}
if (run.status !== 0 && failed === 0) failed = 1;
rmSync(dir, { recursive: true, force: true });
if (countsFile) writeFileSync(countsFile, `${passed} ${failed}\n`);
console.log(`ui: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
