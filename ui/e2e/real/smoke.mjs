// The console on the real back end in the real window: a copied `vorn-ziru --automation`
// with a temporary HOME, driven by Debian's WebKitWebDriver. Run by run.sh inside a
// private network namespace and a headless X server. Everything the run starts is recorded
// by pid and ended by pid. Ends with "ui: N passed, M failed".
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { alive, check, endAll, freePort, kill, makeRig, readLines, results } from './rig.mjs';
import { sleep, WebDriver } from './webdriver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const REPO = resolve(here, '../../..');
const BUILD = resolve(process.env.VORN_BUILD_DIR ?? join(REPO, 'build'));
const OUT = join(REPO, 'ui', 'test-results', 'smoke');

async function flow(name, fn) {
  try {
    await fn();
  } catch (e) {
    check(false, `${name}: ${e?.message ?? e}`);
    await shot(`failed-${name.replaceAll(' ', '-')}`);
  }
}

const pids = [];
function started(child) {
  pids.push(child.pid);
  return child;
}

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr || r.error}`);
  return r.stdout;
}

// --- the rig: a copy of the program with fake yt-dlp beside it, fixtures, a HOME ---
const { work, bin, home, media, DATA, STATE, LOG } = makeRig('vorn-smoke-', BUILD, OUT);
// A yt-dlp that never answers: downloads stay running, and each run leaves its pid.
writeFileSync(
  join(bin, 'yt-dlp'),
  `#!/bin/sh\n[ "$1" = --version ] && { echo 2025.01.01; exit 0; }\necho $$ >> "$(dirname "$0")/yt-dlp.pids"\nexec sleep 120\n`,
);
for (const f of ['vorn-ziru-run', 'yt-dlp']) chmodSync(join(bin, f), 0o755);
const programPids = () => readLines(join(bin, 'program.pids')).map(Number);

const VIDEO = join(media, 'a #1 50%.mp4');
const AUDIO = join(media, 'tone.wav');
// 8 s: the clip is still on air when a slow machine has opened its preview after firing it.
run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=duration=8:size=320x240:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=8', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', VIDEO]);
run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=6', AUDIO]);

const driverPort = await freePort();
const driver = started(
  spawn('WebKitWebDriver', [`--port=${driverPort}`], { env: { ...process.env, HOME: home }, stdio: 'ignore' }),
);
const wd = new WebDriver(driverPort);

let shotCount = 0;
async function shot(name) {
  try {
    writeFileSync(join(OUT, `${String(++shotCount).padStart(2, '0')}-${name}.png`), await wd.screenshot());
  } catch (e) {
    console.log(`(no screenshot of ${name}: ${e.message})`);
  }
}

const MOUNTED = "return document.querySelector('.status-bar .version') !== null && document.querySelector('.tab .name') !== null;";
async function launch() {
  await wd.start(join(bin, 'vorn-ziru-run'), ['--automation']);
  const up = await wd.poll(MOUNTED, (v) => v === true, 20_000);
  if (!up) throw new Error('the console did not mount');
}
const text = (css) => `return [...document.querySelectorAll(${JSON.stringify(css)})].map((e) => e.textContent.trim());`;
function stateFile() {
  try {
    return JSON.parse(readFileSync(STATE, 'utf8'));
  } catch {
    return null;
  }
}

let instantBefore = null;

const PROBE = join(BUILD, 'tests/tools/kvq-probe');
const XWIN = join(REPO, 'tests/window/tools/xwin.py');
/** kvq-probe in the background: its JSON lines, each with the time it arrived. */
function probe(args) {
  const child = started(spawn(PROBE, args, { stdio: ['ignore', 'pipe', 'ignore'] }));
  const lines = [];
  let buf = '';
  child.stdout.on('data', (d) => {
    buf += d;
    for (let i; (i = buf.indexOf('\n')) >= 0; buf = buf.slice(i + 1)) {
      try {
        lines.push({ ...JSON.parse(buf.slice(0, i)), at: Date.now() });
      } catch {
        // a partial line is completed by the next chunk
      }
    }
  });
  const done = new Promise((r) => child.once('exit', r));
  return { lines, done, child };
}
const within = (p, ms) => Promise.race([p, sleep(ms)]);

/** A capture server on 127.0.0.1: every request's method, path and body. */
async function captureServer() {
  const { createServer: http } = await import('node:http');
  const seen = [];
  const server = http((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, body });
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end('{}');
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { seen, url: `http://127.0.0.1:${server.address().port}/hook`, close: () => server.close() };
}

const cellOf = (name) =>
  `return [...document.querySelectorAll('.bay .cell')].find((c) => c.querySelector('.label-name')?.textContent.trim().startsWith(${JSON.stringify(name)}))?.dataset.mediaId ?? null;`;
const cardScript = (id, body) => `const c = document.querySelector('.bay .cell[data-media-id="${id}"] .card'); ${body}`;
const mediaOf = (id) => stateFile()?.media?.find?.((m) => m.id === id) ?? null;

try {
  check(await wd.waitReady(), 'WebKitWebDriver is ready');
  await launch();

  await flow('fresh HOME', async () => {
    check((await wd.script(text('.tab .name')))[0] === 'Scene 1', 'a fresh HOME shows the tab "Scene 1"');
    check((await wd.poll(text('.status-bar .version'), (v) => v[0] === 'v0.5.1'))[0] === 'v0.5.1', 'the status bar shows "v0.5.1"');
    await shot('bay');
    const open = await wd.script("return document.querySelector('.messages-panel') !== null;");
    if (!open) await wd.click(await wd.find('button.messages'));
    check(await wd.poll("return document.querySelector('.messages-panel') !== null;", (v) => v), 'the log opens');
    await shot('log');
    await wd.click(await wd.find('button.messages'));
  });

  await flow('bridge', async () => {
    const renamed = await wd.invoke('rename_media', { id: 'no-such-id', name: 'x' });
    check(renamed.err === 'media not found', `rename_media of an unknown id rejects with "media not found" (${JSON.stringify(renamed)})`);
    const shotCmd = await wd.invoke('take_screenshot', {});
    check(shotCmd.err === 'Command take_screenshot not found', `take_screenshot rejects as unknown (${JSON.stringify(shotCmd)})`);
    // An undefined value must not arrive as a null key (that would be an argument error).
    const played = await wd.asyncScript(
      `const done = arguments[arguments.length - 1];
       window.__vorn.invoke('play_to_ndi', { id: 'no-such-id', startSecs: undefined }).then((v) => done({ ok: v }), (e) => done({ err: String(e) }));`,
    );
    check(played.err === 'media not found', `startSecs: undefined reaches the dispatcher without the key (${JSON.stringify(played)})`);
    const quit = await wd.invoke('quit_app', {});
    check(typeof quit.err === 'string' && quit.err.startsWith('invalid args'), `quit_app {} answers the argument error (${JSON.stringify(quit)})`);
    check((await wd.script('return document.title;')) === 'VORN Ziru', 'the window stays after quit_app {}');
  });

  await flow('files dropped', async () => {
    const before = (await wd.script(text('.bay .card'))).length;
    run(join(BUILD, 'tests/window/window-drop'), ['640', '420', VIDEO, AUDIO]);
    const cards = await wd.poll(text('.bay .card .label-name'), (v) => v.length >= before + 2, 10_000);
    check(cards.includes('a #1 50%') || cards.some((c) => c.startsWith('a #1 50%')), `two dropped files make two cards (${cards})`);
    const thumbs = await wd.poll(
      `return [...document.querySelectorAll('.bay .card img.thumb-img')]
         .filter((i) => /^http:\\/\\/localhost:\\d+\\/files\\//.test(i.src) && i.complete && i.naturalWidth > 0).length;`,
      (n) => n >= 2,
      20_000,
    );
    // A sound file has no picture: its card shows the waveform instead.
    const pictures = await wd.script("return document.querySelectorAll('.bay .card img.thumb-img').length;");
    check(thumbs >= 1 && thumbs === pictures, `the thumbnails load from http://localhost:{api_port}/files/ (${thumbs} of ${pictures})`);
    await shot('bay-cards');
    // The menu for review: opened by a context-menu event (a right-button action leaves
    // WebKitWebDriver's input state confused for the gestures that follow).
    await wd.script(`const t = document.querySelector('.bay .card .thumb'); const r = t.getBoundingClientRect();
      t.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2, clientX: r.x + r.width / 2, clientY: r.y + r.height / 2 }));
      return true;`);
    check(await wd.poll("return document.querySelector('.clip-menu') !== null;", (v) => v, 3000), 'the clip menu opens');
    await shot('menu');
    await wd.click(await wd.find('.menu-backdrop'));
    check(await wd.poll("return document.querySelector('.clip-menu') === null;", (v) => v, 2000), 'a click beside it closes the menu');
  });

  const settingsNow = (await wd.invoke('get_settings', {})).ok ?? {};
  const streamName = settingsNow.announce_name;
  const apiPort = settingsNow.api_port;
  const videoId = await wd.script(cellOf('a #1 50%'));
  const audioId = await wd.script(cellOf('tone'));

  await flow('video card fired', async () => {
    const rx = probe(['recv', '--name', streamName, '--frames', '20', '--duration', '9']);
    await wd.click(await wd.find(`.bay .cell[data-media-id="${videoId}"] .thumb`));
    const active = await wd.poll(cardScript(videoId, "return c.classList.contains('active') && (c.querySelector('.countdown')?.textContent.trim() ?? '') !== '';"), (v) => v === true, 5000);
    check(active === true, 'a click turns the video card active with its countdown');
    const still = await wd.poll(
      cardScript(videoId, "return [...c.querySelectorAll('img.live-preview')].some((i) => i.src.includes('/preview/frame') && i.complete && i.naturalWidth > 0);"),
      (v) => v === true,
      5000,
    );
    check(still === true, 'the card shows its still from /preview/frame');
    // The two pictures take turns: each still is fetched once, by the picture that shows it
    // next, not again when it is shown.
    await wd.script('performance.clearResourceTimings(); return true;');
    await new Promise((r) => setTimeout(r, 1000));
    const fetched = await wd.script(
      "const n = performance.getEntriesByType('resource').filter((e) => e.name.includes('/preview/frame')).map((e) => e.name); return [n.length, new Set(n).size];",
    );
    check(fetched[1] >= 5 && fetched[0] === fetched[1], `each still is fetched once (${fetched[0]} fetches of ${fetched[1]} stills in 1 s)`);
    await shot('bay-playing');
    await within(rx.done, 9000);
    const frames = rx.lines.filter((l) => l.type === 'frame').length;
    check(frames >= 10, `kvq-probe, joined to "${streamName}", receives frames (${frames})`);
    // An 8 s clip fired on a 1080p H.264 output: beside sanitizer builds its encode may run
    // behind the clock, so its end is given time past its length.
    const ended = await wd.poll(cardScript(videoId, "return c.classList.contains('active');"), (v) => v === false, 20000);
    const endedLine = readFileSync(LOG, 'utf8').split('\n').filter((l) => l.includes('[KVQ] clip ended') || l.includes('encoded clip start')).join(' | ');
    check(ended === false, `at the clip end the card is inactive again (${endedLine.slice(0, 300)})`);
  });

  await flow('volume drag', async () => {
    const rx = probe(['recv', '--name', `${streamName} Audio`, '--audio', '400', '--duration', '8']);
    const thumb = await wd.find(`.bay .cell[data-media-id="${audioId}"] .thumb`);
    await wd.click(thumb);
    await wd.poll(cardScript(audioId, "return c.classList.contains('active');"), (v) => v === true, 5000);
    const r = await wd.rect(thumb);
    const cx = r.x + r.width / 2;
    const top = r.y + r.height * 0.2;
    // Down to a low volume, then the drag up that is measured.
    await wd.drag([[cx, top], [cx, top + 10], [cx, top + r.height * 0.35], [cx, top + r.height * 0.6]]);
    await sleep(300);
    await wd.drag([[cx, top + r.height * 0.6], [cx, top + r.height * 0.55], [cx, top + r.height * 0.45], [cx, top + r.height * 0.3]]);
    const released = Date.now();
    const shown = await wd.script(cardScript(audioId, "return parseFloat(c.querySelector('.vol-level').style.height) / 100;"));
    let stored = null;
    for (let i = 0; i < 60; i++) {
      stored = mediaOf(audioId)?.volume_scale ?? null;
      if (stored !== null && Math.abs(stored - shown) < 0.011) break;
      await sleep(50);
    }
    check(stored !== null && Math.abs(stored - shown) < 0.011 && shown < 0.95, `volume_scale in the state file (${stored}) equals the card's volume (${shown})`);
    await within(rx.done, 6000);
    const peaks = rx.lines.filter((l) => l.type === 'audio' && l.at > released + 400).map((l) => l.peak);
    const peak = peaks.length ? Math.max(...peaks) : 0;
    const want = 0.5 * shown;
    check(peaks.length > 0 && Math.abs(peak - want) <= want * 0.1, `the audio peak (${peak.toFixed(3)}) follows the volume (${want.toFixed(3)} ± 10 %)`);
    await wd.click(await wd.find('.tool-button.stop-all'));
  });

  await flow('rename by double-click', async () => {
    // In the normal grid the label bar arms the reorder drag and holds the pointer: the
    // double-click must still open the name field.
    const name = await wd.find(`.bay .cell[data-media-id="${audioId}"] .label-name`);
    const r = await wd.rect(name);
    const [x, y] = [Math.round(r.x + Math.min(20, r.width / 2)), Math.round(r.y + r.height / 2)];
    const click = [{ type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }];
    await wd.s('POST', '/actions', {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', duration: 0, x, y }, ...click, ...click] }],
    });
    await wd.s('DELETE', '/actions');
    const open = await wd.poll(cardScript(audioId, "return document.activeElement === c.querySelector('.name-input');"), (v) => v === true, 3000);
    check(open === true, 'a double-click on a card name in the grid opens its rename field, focused');
    // (WebDriver's element clear leaves the field, which commits it: the old text is selected instead.)
    await wd.script(cardScript(audioId, "c.querySelector('.name-input').select(); return true;"));
    await wd.keys(...'tone bed', '\uE007');
    let stored = null;
    for (let i = 0; i < 100 && stored !== 'tone bed'; i++) {
      stored = mediaOf(audioId)?.name ?? null;
      if (stored !== 'tone bed') await sleep(50);
    }
    check(stored === 'tone bed', `Enter renames the clip in the library (${stored})`);
    const label = await wd.poll(cardScript(audioId, "return c.querySelector('.label-name')?.textContent.trim() ?? null;"), (v) => v === 'tone bed', 3000);
    check(label === 'tone bed', `the card shows the new name (${label})`);
  });

  await flow('preview and out point', async () => {
    await wd.click(await wd.find(`.bay .cell[data-media-id="${videoId}"] .thumb`));
    await wd.poll(cardScript(videoId, "return c.classList.contains('active');"), (v) => v === true, 5000);
    await wd.click(await wd.find('button.manage'));
    const t = await wd.poll("const v = document.querySelector('.preview video'); return v ? v.currentTime : -1;", (v) => v > 0.3, 8000);
    check(t > 0.3, `the preview's <video> autoplays (currentTime ${t})`);
    await shot('preview');
    await wd.click(await wd.find('.preview .video-wrap'));  // paused, so the shown time holds still
    await wd.poll("return document.querySelector('.preview video').paused;", (v) => v === true, 3000);
    await sleep(300);
    const shownTime = await wd.script("return document.querySelector('.preview .time.current').textContent.trim();");
    await wd.keys('o');
    const secs = shownTime.split(':').reduce((a, p) => a * 60 + parseFloat(p), 0);
    let out = null;
    for (let i = 0; i < 40; i++) {
      out = mediaOf(videoId)?.out_marker_secs ?? null;
      if (out !== null) break;
      await sleep(50);
    }
    check(out !== null && Math.abs(out - secs) <= 0.05, `"o" stores out_marker_secs ${out} for the shown ${shownTime}`);
    // The audition started after the program, so the program is past the point: the log
    // says it is kept for the next fire. Closed, as an operator would, before the log's own
    // notice time is up: it lies over the grid and the panels that the next flows click.
    const said = await wd.poll(text('.messages-panel .entry .message'), (v) => v.some((m) => m.includes('stored for the next fire')), 3000);
    check(said.some((m) => m.startsWith('a #1 50%: out point ')), `the log tells the out point is kept for the next fire (${said})`);
    if (await wd.script("return document.querySelector('.messages-panel') !== null;")) await wd.click(await wd.find('.messages-panel .close'));
    await wd.click(await wd.find('button.manage'));
    await wd.click(await wd.find('.tool-button.stop-all'));
  });

  await flow('player view', async () => {
    const played = await wd.invoke('play_media', { id: videoId });
    check(!('err' in played), `play_media answers without an error (${JSON.stringify(played)})`);
    await wd.keys('v');
    const pos = "return document.querySelector('.state')?.innerText.trim() ?? '';";
    const state = await wd.poll(pos, (v) => v === 'PLAYING', 5000);
    const backend = [await wd.invoke('get_playback_state', {}), await wd.invoke('get_playback_position', {})];
    check(state === 'PLAYING', `the player view shows "PLAYING" (${state}; back end ${JSON.stringify(backend)})`);
    await shot('player');
    const at = (await wd.invoke('get_playback_position', {})).ok;
    let later = at;
    for (let i = 0; i < 60 && !(later > at); i++) {
      await sleep(50);
      later = (await wd.invoke('get_playback_position', {})).ok;
    }
    check(typeof at === 'number' && later > at, `the position advances (${at} → ${later})`);
    await wd.keys('\uE00D');
    check((await wd.poll(pos, (v) => v === 'PAUSED', 5000)) === 'PAUSED', 'Space pauses: "PAUSED"');
    check(!readFileSync(LOG, 'utf8').includes('mpv wid:'), 'no "mpv wid:" error');
    // The window id the program holds is its shown window's: the icon it set through it is there.
    check(spawnSync('/usr/bin/python3', [XWIN, 'has-icon', 'VORN Ziru']).status === 0, 'window_xid names the shown window (its icon is set)');
    await wd.invoke('stop_media', {});
    await wd.click(await wd.find('button[title="Media Bay (M)"]'));
  });

  await flow('endpoint fired', async () => {
    const capture = await captureServer();
    try {
      await wd.click(await wd.find('.panel-button.endpoints'));
      await wd.click(await wd.find('.endpoints-layer .tool-button.add'));
      await wd.poll("return document.querySelector('.card .field.url') !== null || document.querySelector('.card-head') !== null;", (v) => v, 3000);
      if (!(await wd.script("return document.querySelector('.field.url') !== null;"))) await wd.click(await wd.find('.card-head'));
      const url = await wd.find('.field.url');
      await wd.type(url, capture.url);
      const body = await wd.find('.field.body');
      await wd.clear(body);
      await wd.type(body, '{"event": "{{EVENT_TYPE}}"}');
      for (let i = 0; i < 60 && !JSON.stringify(stateFile() ?? {}).includes(capture.url); i++) await sleep(50);
      await wd.click(await wd.find('.panel-button.endpoints'));
      await wd.click(await wd.find(`.bay .cell[data-media-id="${audioId}"] .thumb`));
      for (let i = 0; i < 100 && !capture.seen.some((r) => r.method === 'POST' && r.body.includes('start')); i++) await sleep(50);
      check(capture.seen.some((r) => r.method === 'POST' && r.body.includes('start')), `firing a clip POSTs "start" to the endpoint (${JSON.stringify(capture.seen).slice(0, 200)})`);
      await wd.click(await wd.find('.tool-button.stop-all'));
    } finally {
      capture.close();
    }
  });

  await flow('access from a peer', async () => {
    const peer = started(spawn('unshare', ['--net', 'sleep', '60'], { stdio: 'ignore' }));
    await sleep(200);
    const ns = (...a) => run('nsenter', ['-t', String(peer.pid), '-n', ...a]);
    run('ip', ['link', 'add', 'vsmoke0', 'type', 'veth', 'peer', 'name', 'vsmoke1']);
    run('ip', ['link', 'set', 'vsmoke1', 'netns', String(peer.pid)]);
    run('ip', ['addr', 'add', '10.213.7.1/24', 'dev', 'vsmoke0']);
    run('ip', ['link', 'set', 'vsmoke0', 'up']);
    ns('ip', 'addr', 'add', '10.213.7.2/24', 'dev', 'vsmoke1');
    ns('ip', 'link', 'set', 'lo', 'up');
    ns('ip', 'link', 'set', 'vsmoke1', 'up');
    const ask = () =>
      spawnSync('nsenter', ['-t', String(peer.pid), '-n', 'curl', '-s', '--noproxy', '*', '-m', '5', '-w', '\n%{http_code}', `http://10.213.7.1:${apiPort}/stop`], { encoding: 'utf8' }).stdout.trim();
    const first = ask();
    check(first.endsWith('403'), `a peer's request gets 403 (${first.replaceAll('\n', ' ')})`);
    const prompt = await wd.poll(text('.access-prompt .ip'), (v) => v.includes('10.213.7.2'), 5000);
    check(prompt.includes('10.213.7.2'), `the access prompt shows the peer (${prompt})`);
    await shot('access-prompt');
    await wd.click(await wd.find('.access-prompt button.allow'));
    let again = '';
    for (let i = 0; i < 40; i++) {
      again = ask();
      if (again.endsWith('200')) break;
      await sleep(50);
    }
    check(again.startsWith('{"ok":true}'), `after "Allow" the same request gets {"ok":true} (${again.replaceAll('\n', ' ')})`);
    kill(peer.pid);
  });

  await flow('a clip file deleted after it was added', async () => {
    const gone = join(media, 'gone.mp4');
    copyFileSync(VIDEO, gone);
    run(join(BUILD, 'tests/window/window-drop'), ['640', '420', gone]);
    const id = await wd.poll(cellOf('gone'), (v) => v !== null, 10_000);
    rmSync(gone);
    await wd.click(await wd.find(`.bay .cell[data-media-id="${id}"] .thumb`));
    // The program checks the file before it goes to air: the fire is refused and the
    // operator told why, in the log that an error holds open.
    const told = `Cannot play ${gone}: No such file or directory`;
    const said = await wd.poll(text('.messages-panel .entry .message'), (v) => v.some((m) => m.includes(told)), 5000);
    check(said.some((m) => m.includes(told)), `firing it tells "${told}" (${said.join(' | ').slice(0, 300)})`);
    check((await wd.script(cardScript(id, "return c.classList.contains('active');"))) === false, 'and the card does not go live');
    // Closed as the operator would: it lies over the panels the next flows open.
    if (await wd.script("return document.querySelector('.messages-panel') !== null;")) await wd.click(await wd.find('.messages-panel .close'));
    const answer = await wd.invoke('get_settings', {});
    check('ok' in answer, 'the console keeps working');
    await wd.click(await wd.find('.tool-button.stop-all'));
  });

  await flow('navigation', async () => {
    const before = await wd.script("return document.querySelectorAll('.bay .card').length;");
    await wd.script("setTimeout(() => { window.location.href = 'http://example.test/v'; }, 0); return true;");
    const spinning = await wd.poll("return document.querySelectorAll('.bay .card img.dl-overlay').length;", (n) => n >= 1, 10_000);
    check(spinning >= 1, 'a followed link becomes a new card with the download animation');
    check((await wd.script("return document.querySelectorAll('.bay .card').length;")) === before + 1, 'exactly one new card');
    check((await wd.script('return window.location.href;')) === 'vorn://localhost/', 'the page stays on vorn://localhost/');
    // The same link again: reported again, and the item is reused.
    await wd.script("window.__links = []; window.__vorn.listen('url-dropped', (e) => window.__links.push(e.payload)); return true;");
    await wd.script("setTimeout(() => { window.location.href = 'http://example.test/v'; }, 0); return true;");
    const links = await wd.poll('return window.__links;', (v) => v.length >= 1, 5000);
    await sleep(500);
    check(links.length === 1 && links[0] === 'http://example.test/v', `the same link followed again is reported again (${JSON.stringify(links)})`);
    check((await wd.script("return document.querySelectorAll('.bay .card').length;")) === before + 1, 'the same link twice keeps one card');
  });

  await flow('settings', async () => {
    instantBefore = await wd.script("return document.querySelector('.toolbar .switch-input').checked;");
    await wd.click(await wd.find('label[data-tip^="Instant mode"] .switch'));
    const flipped = await wd.poll("return document.querySelector('.toolbar .switch-input').checked;", (v) => v !== instantBefore, 3000);
    check(flipped !== instantBefore, 'the Instant switch turns');
    await wd.click(await wd.find('.panel-button.settings'));
    const field = await wd.find('#announce');
    await wd.poll("return document.querySelector('#announce').value;", (v) => v !== '', 5000);
    await wd.clear(field);
    await wd.type(field, 'Smoke Desk');
    const typed = Date.now();
    let stored = null;
    while (Date.now() - typed < 5000) {
      stored = stateFile()?.settings?.announce_name ?? null;
      if (stored === 'Smoke Desk') break;
      await sleep(50);
    }
    check(stored === 'Smoke Desk', `the new announce name is in the state file ${Date.now() - typed} ms after the last key`);
    await shot('settings');
    // NDI on: after the restart the setup check must report the missing runtime.
    await wd.click(await wd.find('.settings-layer .switch-row .switch'));
    for (let i = 0; i < 60 && stateFile()?.settings?.ndi_enabled !== true; i++) await sleep(50);
    check(stateFile()?.settings?.ndi_enabled === true, 'the Enable NDI switch is stored');
    await wd.click(await wd.find('.panel-button.info'));
    await sleep(1200);
    await shot('stream-info');
    await wd.click(await wd.find('.panel-button.endpoints'));
    await sleep(300);
    await shot('endpoints');
    await wd.click(await wd.find('.panel-button.endpoints'));
  });

  await flow('close with a job running', async () => {
    const ytdlp = readLines(join(bin, 'yt-dlp.pids')).map(Number);
    check(ytdlp.length >= 1 && ytdlp.every(alive), `the fake yt-dlp is running (${ytdlp})`);
    const [program] = programPids().slice(-1);
    run('/usr/bin/python3', [XWIN, 'close', 'VORN Ziru']);
    const body = await wd.poll('return document.body.innerText;', (t) => t.includes('1 background job is still running'), 5000);
    check(body.includes('1 background job is still running'), 'WM_DELETE_WINDOW asks: "1 background job is still running …"');
    await shot('exit-jobs');
    const leave = await wd.find('button.leave');
    await wd.click(leave).catch(() => {});  // the program may be gone before the click answers
    const exitFile = join(bin, `exit.${program}`);
    for (let i = 0; i < 200 && !existsSync(exitFile); i++) await sleep(50);
    const status = existsSync(exitFile) ? readFileSync(exitFile, 'utf8').trim() : 'none';
    check(status === '0', `"Leave running" exits with status 0 (${status})`);
    check(ytdlp.length >= 1 && ytdlp.every(alive), 'the fake yt-dlp is still alive');
  });
  await wd.end();

  await flow('restart with the same HOME', async () => {
    await launch();
    await wd.click(await wd.find('button.messages'));
    const sources = await wd.poll(text('.messages-panel .entry .source'), (v) => v.includes('Setup'), 8000);
    check(sources.includes('Setup'), `with NDI on and no runtime, the log holds a "Setup" entry (${sources})`);
    await wd.click(await wd.find('button.messages'));
    const instant = await wd.script("return document.querySelector('.toolbar .switch-input').checked;");
    check(instantBefore !== null && instant === !instantBefore, 'the Instant switch keeps its stored state');
    await wd.click(await wd.find('.panel-button.settings'));
    const name = await wd.poll("return document.querySelector('#announce')?.value ?? '';", (v) => v === 'Smoke Desk', 5000);
    check(name === 'Smoke Desk', `the settings panel shows the stored announce name (${name})`);
  });
  await wd.end();

  await flow('without --automation', async () => {
    const plain = new WebDriver(driverPort);
    let attached = false;
    try {
      await plain.start(join(bin, 'vorn-ziru-run'), [], 15_000);
      attached = plain.session !== null;
      await plain.end();
    } catch {
      attached = false;
    }
    check(!attached, 'without --automation a WebDriver session cannot attach');
  });
} catch (e) {
  check(false, `the run: ${e?.message ?? e}`);
} finally {
  await wd.end();
  const failed = results.filter((r) => !r).length;
  if (failed > 0) {
    for (const f of [LOG, STATE, join(bin, 'vorn-ziru.stderr')]) if (existsSync(f)) cpSync(f, join(OUT, f.split('/').pop()));
  }
  await endAll([...programPids(), ...readLines(join(bin, 'yt-dlp.pids')).map(Number), ...pids]);
  // Ended by a signal it has no exit code; its exit may have been heard while endAll waited.
  if (driver.exitCode === null && driver.signalCode === null) await new Promise((r) => driver.once('exit', r));
  rmSync(work, { recursive: true, force: true });
  console.log(`ui: ${results.length - failed} passed, ${failed} failed`);
  process.exitCode = failed > 0 ? 1 : 0;
}
