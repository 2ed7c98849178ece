// Builds the console once before the browser tests: they run against what ships.
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { DIST_DIR, UI_DIR } from './harness.mjs';

export default function setup() {
  // Built as a plain production build: under Vitest's variables the Svelte plugin would
  // resolve the server build of Svelte.
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('VITEST') && k !== 'NODE_ENV' && k !== 'TEST'));
  const r = spawnSync(process.execPath, [join(UI_DIR, 'node_modules/vite/bin/vite.js'), 'build', '--outDir', DIST_DIR, '--emptyOutDir', '--logLevel', 'warn'], {
    cwd: UI_DIR,
    env,
    stdio: 'inherit',
  });
  if (r.status !== 0) throw new Error('the console did not build');
}
