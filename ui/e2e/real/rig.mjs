// What the real-window runs share: the tally of checks, and small process and port helpers.
import { chmodSync, copyFileSync, cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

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
/** Whether `pid` still runs (a zombie, which holds nothing open, does not count). */
const running = (pid) => {
  try {
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
};
/**
 * Ends every pid and waits, bounded, until none runs: the next run in this network
 * namespace must not find a program of this one still holding the remote-control port.
 */
export async function endAll(pids) {
  for (const pid of pids) kill(pid);
  for (let i = 0; i < 200 && pids.some(running); i++) await new Promise((r) => setTimeout(r, 25));
}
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

/** A copy of the program and its NDI stand-in in a scratch folder, a HOME and a media folder
 * beside it, and the wrapper WebKitWebDriver starts: it keeps the program's pid and exit status. */
export function makeRig(prefix, build, out) {
  const work = mkdtempSync(join(tmpdir(), prefix));
  const bin = join(work, 'bin');
  const home = join(work, 'home');
  const media = join(work, 'media');
  for (const d of [bin, home, media, out]) mkdirSync(d, { recursive: true });
  const DATA = join(home, '.local/share/vorn-ziru');
  copyFileSync(join(build, 'vorn-ziru'), join(bin, 'vorn-ziru'));
  chmodSync(join(bin, 'vorn-ziru'), 0o755);
  for (const f of readdirSync(build)) if (f.startsWith('libndi_shim.so')) cpSync(join(build, f), join(bin, f));
  writeFileSync(
    join(bin, 'vorn-ziru-run'),
    `#!/bin/sh
here=$(dirname "$0")
"$here/vorn-ziru" "$@" 2>>"$here/vorn-ziru.stderr" &
pid=$!
echo $pid >> "$here/program.pids"
trap 'kill $pid 2>/dev/null' TERM INT HUP
wait $pid
echo $? > "$here/exit.$pid"
`,
  );
  return { work, bin, home, media, DATA, STATE: join(DATA, 'vorn-ziru.json'), LOG: join(DATA, 'vorn-ziru.log') };
}
