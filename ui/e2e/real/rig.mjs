// What the real-window runs share: the tally of checks, and small process and port helpers.
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';

export const results = [];
export function check(ok, what) {
  results.push(!!ok);
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  return !!ok;
}

export const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};
export const kill = (pid) => {
  try {
    process.kill(pid, 'SIGKILL');
  } catch {
    // already gone
  }
};
export const readLines = (path) => (existsSync(path) ? readFileSync(path, 'utf8').split('\n').filter(Boolean) : []);

export function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}
