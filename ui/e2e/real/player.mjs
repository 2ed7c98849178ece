// The local player in the real window on a machine without a GPU: a clip is loaded into
// the player, played in the player view, paused, seeked and stopped; afterwards the
// program still answers commands, serves "/files" and saves the library. Run by run.sh
// inside a private network namespace and a headless X server, after the smoke run.
// Everything it starts is recorded by pid and ended by pid. Ends with "ui: N passed, M failed".
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readlinkSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { get } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { alive, check, endAll, freePort, makeRig, readLines, results } from './rig.mjs';
import { sleep, WebDriver } from './webdriver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const REPO = resolve(here, '../../..');
const BUILD = resolve(process.env.VORN_BUILD_DIR ?? join(REPO, 'build'));
const OUT = join(REPO, 'ui', 'test-results', 'player');

const pids = [];

/** GET on the program's own server: status and body length. */
function fetchLocal(port, path) {
  return new Promise((ok) => {
    const req = get({ host: '127.0.0.1', port, path, headers: { Host: `localhost:${port}` }, timeout: 10_000 }, (res) => {
      let size = 0;
      res.on('data', (d) => (size += d.length));
      res.on('end', () => ok({ status: res.statusCode, size }));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', (e) => ok({ status: 0, size: 0, error: e.message }));
  });
}

// --- the rig: a copy of the program, one clip, a HOME ---
const { work, bin, home, media, DATA, STATE, LOG } = makeRig('vorn-player-', BUILD, OUT);
chmodSync(join(bin, 'vorn-ziru-run'), 0o755);
const programPid = () => Number(readLines(join(bin, 'program.pids')).slice(-1)[0] ?? 0);

const CLIP = join(media, 'player clip.mp4');
const made = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=duration=6:size=320x240:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=6', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', CLIP]);
if (made.status !== 0) throw new Error(`ffmpeg: ${made.stderr}`);

const driverPort = await freePort();
const driver = spawn('WebKitWebDriver', [`--port=${driverPort}`], { env: { ...process.env, HOME: home }, stdio: 'ignore' });
pids.push(driver.pid);
const wd = new WebDriver(driverPort);

async function shot(name) {
  try {
    writeFileSync(join(OUT, `${name}.png`), await wd.screenshot());
  } catch (e) {
    console.log(`(no screenshot of ${name}: ${e.message})`);
  }
}

/** A command through the page's bridge; throws its error text. */
async function invoke(cmd, args = {}) {
  const r = await wd.invoke(cmd, args);
  if (r && 'err' in r) throw new Error(`${cmd}: ${r.err}`);
  return r?.ok;
}
async function until(fn, ok, limitMs = 10_000) {
  const deadline = Date.now() + limitMs;
  let v;
  for (;;) {
    v = await fn();
    if (ok(v) || Date.now() >= deadline) return v;
    await sleep(50);
  }
}
const viewState = "return document.querySelector('.view .state')?.textContent.trim() ?? null;";
const position = () => invoke('get_playback_position');

try {
  check(await wd.waitReady(), 'WebKitWebDriver is ready');
  await wd.start(join(bin, 'vorn-ziru-run'), ['--automation']);
  const up = await wd.poll("return document.querySelector('.status-bar .version') !== null;", (v) => v === true, 20_000);
  if (!check(up, 'the console mounts')) throw new Error('no console');
  const program = programPid();
  const stdinBefore = readlinkSync(`/proc/${program}/fd/0`);

  const item = await invoke('add_local_media', { path: CLIP });
  const id = item.id;
  // The duration comes with the metadata job; the view's track needs it.
  const withDuration = await until(() => invoke('get_full_state'), (s) => s.media.find((m) => m.id === id)?.duration_secs > 0, 20_000);
  check(withDuration.media.find((m) => m.id === id)?.duration_secs > 0, 'the clip has its duration');

  check((await invoke('play_media', { id })) === null, 'play_media loads the clip into the player');
  await wd.keys('v');
  check((await wd.poll(viewState, (v) => v === 'playing', 5000)) === 'playing', 'the player view shows "playing"');
  const moving = await until(position, (p) => typeof p === 'number' && p > 0.2, 10_000);
  check(typeof moving === 'number' && moving > 0.2, `the position moves (${moving})`);
  await shot('playing');

  await wd.keys('\uE00D'); // Space
  check((await wd.poll(viewState, (v) => v === 'paused', 5000)) === 'paused', 'Space pauses it');
  await sleep(100); // let the pause take hold
  const held = await position();
  await sleep(400);
  check((await position()) === held, `paused, the position holds (${held})`);

  // The view seeks by keys (ten seconds back, never before 0) and through seek_media.
  check((await invoke('seek_media', { secs: 3 })) === null, 'seek_media to 3 s');
  const seeked = await until(position, (p) => typeof p === 'number' && Math.abs(p - 3) < 0.3, 5000);
  check(typeof seeked === 'number' && Math.abs(seeked - 3) < 0.3, `the position is 3 s (${seeked})`);
  await wd.keys('\uE012'); // ArrowLeft
  const back = await until(position, (p) => typeof p === 'number' && p < 0.3, 5000);
  check(typeof back === 'number' && back < 0.3, `ArrowLeft in the view seeks back to the start (${back})`);

  check((await invoke('stop_media')) === null, 'stop_media stops it');
  check((await wd.poll(viewState, (v) => v === 'stopped', 5000)) === 'stopped', 'the player view shows "stopped"');
  await shot('stopped');

  // The program after the player: alive, its descriptors as they were, all its ways in open.
  check(alive(program), 'the program is still running');
  check(readlinkSync(`/proc/${program}/fd/0`) === stdinBefore, `its standard input is what it started with (${stdinBefore})`);
  const full = await invoke('get_full_state');
  check(full.media.some((m) => m.id === id), 'it still answers commands');
  const port = (await invoke('get_settings')).api_port;
  // Another program left on the port would answer for this one, without this clip.
  const bindFailure = readFileSync(LOG, 'utf8').split('\n').find((l) => l.includes('bind API listener'));
  check(bindFailure === undefined, `it holds its remote-control port ${port} (${bindFailure ?? 'bound'})`);
  const file = await fetchLocal(port, `/files${CLIP.split('/').map(encodeURIComponent).join('/')}`);
  check(file.status === 200 && file.size === readFileSync(CLIP).length, `it serves the clip under /files (${file.status}, ${file.size} bytes)`);
  await invoke('rename_media', { id, name: 'After the player' });
  const saved = JSON.parse(readFileSync(STATE, 'utf8'));
  check(saved.media.find((m) => m.id === id)?.name === 'After the player', 'it saves the library');

  // A clip libmpv cannot open: the player's error, and the program stays up.
  const gone = join(media, 'gone.mp4');
  writeFileSync(gone, 'not a video');
  const bad = await invoke('add_local_media', { path: gone });
  rmSync(gone);
  const refused = await wd.invoke('play_media', { id: bad.id });
  check(/^mpv loadfile: Loadfile \{ error: Raw\(-\d+\) \}$/.test(refused?.err ?? ''), `a file that is gone answers the player's error (${refused?.err})`);
  check(alive(program) && (await invoke('get_playback_state')) === 'stopped', 'and the program goes on');
} catch (e) {
  check(false, `the run: ${e?.message ?? e}`);
  await shot('failed');
} finally {
  await wd.end();
  const failed = results.filter((r) => !r).length;
  if (failed > 0) {
    for (const f of [LOG, STATE, join(bin, 'vorn-ziru.stderr')]) if (existsSync(f)) cpSync(f, join(OUT, f.split('/').pop()));
  }
  await endAll([...readLines(join(bin, 'program.pids')).map(Number), ...pids]);
  // Ended by a signal it has no exit code; its exit may have been heard while endAll waited.
  if (driver.exitCode === null && driver.signalCode === null) await new Promise((r) => driver.once('exit', r));
  rmSync(work, { recursive: true, force: true });
  console.log(`ui: ${results.length - failed} passed, ${failed} failed`);
  process.exitCode = failed > 0 ? 1 : 0;
}
