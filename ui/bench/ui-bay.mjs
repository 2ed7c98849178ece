// What the bay's 500 ms tick costs the page: 1,000 cards with 2000 waveform peaks each,
// three audio clips running and one live video, in headless Chromium with the fake shell.
// From a trace of the page's main thread it reports, per tick: the tick's own cost (its
// timer task with the update it makes, and the frame that draws it: layout, paint, commit)
// as the median and the 99th percentile, all the main thread did meanwhile (the live
// card's ten still reloads a second come on top), and how many waveforms were drawn again.
// Targets: the tick's cost at most 8 ms at the 99th percentile; only the cards whose
// progress moved redraw their waveform. It takes 200 ticks: of 60, the 99th percentile would
// be the single slowest. The trace records only the page's tasks and the steps of its
// frames: the detailed timeline (heap counters, a census of the DOM on every frame) cost the
// page a sixth of a tick, and the waveform check watches the ticks before the trace, not
// those it measures. With --json the last line is the figures as JSON.
import { mkdtempSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, openConsole, serveConsole, serveFiles } from '../e2e/harness.mjs';
import setup from '../e2e/build_console.mjs';

const CARDS = 1000;
const PEAKS = 2000;
const AUDIO_IDS = ['c0', 'c2', 'c4'];
const TICKS = 200;
const TICK_MS = 500;
const LIMIT_MS = 8;
// A main-thread task, as the toplevel category names it.
const TASK = 'ThreadControllerImpl::RunTask';

function library(port) {
  const media = [];
  for (let i = 0; i < CARDS; i++) {
    media.push({
      id: `c${i}`, name: `Clip ${i}`, kind: i % 2 === 0 ? 'local_audio' : 'local_video', source: '', local_path: `/m/${i}.mp4`,
      proxy_path: null, thumbnail_path: null, thumbnail_version: 0, duration_secs: 120 + i, width: 1920, height: 1080,
      fps_num: 25, fps_den: 1, in_marker_secs: null, out_marker_secs: null, tags: [], download_progress: null, proxying: false,
      waveform_peaks: Array.from({ length: PEAKS }, (_, k) => Math.abs(Math.sin(i + k / 37))), available: true, volume_scale: 1,
      loop_mode: false, stale: false,
    });
  }
  const scenes = [{ id: 's1', name: 'Scene 1', media_ids: media.map((m) => m.id), grid_cols: 8, grid_rows: 4 }];
  return { media, scenes, active_scene_id: 's1', api_port: port };
}

// Notes which cards drew their waveform again: a drawing writes its bars' path, or moves
// the split between the played and the unplayed bars (the stops of its fill).
const noteDraws = `(() => {
  window.__drawn = new Set();
  window.__draws = new MutationObserver((records) => {
    for (const r of records) window.__drawn.add(r.target.closest('[data-media-id]')?.dataset.mediaId);
  });
  window.__draws.observe(document, { subtree: true, attributes: true, attributeFilter: ['d', 'width', 'offset'] });
})();`;
// How many ticks the waveform check watches.
const WATCHED_TICKS = 10;

/**
 * The median cost of one tick: the main-thread task that ran the bay's 500 ms timer, plus
 * the task of the next frame that drew its changes (its paint, then its commit); and the
 * main thread's whole busy time per 500 ms.
 */
function tickCost(events) {
  const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  const onMain = events.filter((e) => e.pid === main.pid && e.tid === main.tid && e.ph === 'X' && e.dur).sort((a, b) => a.ts - b.ts);
  const tasks = onMain.filter((e) => e.name === TASK);
  const taskOf = (e) => tasks.find((t) => t.ts <= e.ts && e.ts < t.ts + t.dur);
  // The tick's timer was installed before the trace began (the bay runs from the console's
  // start): it is the one that fires every 500 ms.
  const firesOf = new Map();
  for (const e of onMain.filter((x) => x.name === 'TimerFire')) {
    const id = e.args?.data?.timerId;
    firesOf.set(id, [...(firesOf.get(id) ?? []), e]);
  }
  const period = (list) => {
    const gaps = list.slice(1).map((e, i) => (e.ts - list[i].ts) / 1000).sort((a, b) => a - b);
    return gaps.length ? gaps[Math.floor(gaps.length / 2)] : Infinity;
  };
  const fires = [...firesOf.values()].filter((list) => list.length > 2 && Math.abs(period(list) - TICK_MS) < TICK_MS / 10).flat();
  const frames = onMain.filter((e) => e.name === 'Paint');
  const costs = [];
  const cpu = [];
  for (const fire of fires) {
    const task = taskOf(fire);
    const paint = frames.find((c) => c.ts > fire.ts);
    if (!task || !paint) continue;
    const frame = taskOf(paint);
    costs.push((task.dur + (frame && frame !== task ? frame.dur : 0)) / 1000);
    // the same tasks' processor time: what a slow or busy machine adds to the wall time above
    // (the main thread waiting in the commit for the raster threads, or not run) shows as the gap
    cpu.push(((task.tdur ?? task.dur) + (frame && frame !== task ? (frame.tdur ?? frame.dur) : 0)) / 1000);
  }
  if (process.env.VERBOSE) {
    // Where a tick's time goes: the main-thread work inside its tasks, by kind.
    const kinds = new Map();
    for (const fire of fires) {
      for (const t of [taskOf(fire), taskOf(frames.find((c) => c.ts > fire.ts) ?? fire)]) {
        if (!t) continue;
        for (const e of onMain) {
          if (e === t || e.ts < t.ts || e.ts >= t.ts + t.dur || e.name === TASK) continue;
          kinds.set(e.name, (kinds.get(e.name) ?? 0) + e.dur / 1000 / fires.length);
        }
      }
    }
    console.log([...kinds].sort((a, b) => b[1] - a[1]).slice(0, 15).map(([n, ms]) => `${n} ${ms.toFixed(2)}`).join(', '));
  }
  costs.sort((a, b) => a - b);
  cpu.sort((a, b) => a - b);
  const span = (onMain.at(-1).ts - onMain[0].ts) / 1000;
  const busy = tasks.reduce((sum, t) => sum + t.dur, 0) / 1000;
  const at = (list, q) => (list.length ? list[Math.min(list.length - 1, Math.ceil(q * list.length) - 1)] : Infinity);
  return { tickMs: at(costs, 0.5), p99Ms: at(costs, 0.99), cpuMs: at(cpu, 0.5), cpuP99Ms: at(cpu, 0.99), ticks: costs.length, busyMs: (busy / span) * TICK_MS };
}

setup();
const root = mkdtempSync(join(tmpdir(), 'vorn-bench-bay-'));
const [browser, site, files] = await Promise.all([launchBrowser(), serveConsole(), serveFiles(root)]);
try {
  const state = library(files.port);
  const { page } = await openConsole(browser.browser, site.url, {
    viewport: { width: 1600, height: 1000 },
    script: (fake, s) => {
      fake.answer('get_full_state', s).answer('get_all_tags', []).answer('list_pending_clients', []).answer('preflight_check', []);
      for (const cmd of ['play_to_ndi', 'webhook_fire']) fake.answer(cmd, null);
    },
    arg: state,
  });
  await page.addInitScript(noteDraws);
  await page.reload();
  // The grid draws only the cards near its view; each tells the size of the whole list.
  await page.waitForFunction((n) => document.querySelector('.cell')?.getAttribute('aria-setsize') === String(n), CARDS);
  for (const id of ['c1', ...AUDIO_IDS]) await page.locator(`[data-media-id="${id}"] .thumb`).click();
  await page.locator('[data-media-id="c1"] img.live-preview:not(.pending)[src]').waitFor();
  await page.waitForTimeout(2 * TICK_MS);

  await page.evaluate(() => window.__drawn.clear());
  await page.waitForTimeout(WATCHED_TICKS * TICK_MS);
  const redrawn = (await page.evaluate(() => {
    window.__draws.disconnect();
    return [...window.__drawn];
  })).sort();
  await browser.browser.startTracing(page, { categories: ['toplevel', 'devtools.timeline'] });
  await page.waitForTimeout(TICKS * TICK_MS);
  const trace = JSON.parse((await browser.browser.stopTracing()).toString()).traceEvents;
  const { tickMs: perTick, p99Ms, cpuMs, cpuP99Ms, ticks, busyMs } = tickCost(trace);

  console.log(
    `ui-bay: ${CARDS} cards x ${PEAKS} peaks, ${AUDIO_IDS.length} audio + 1 video running: tick median ${perTick.toFixed(2)} ms, ` +
      `p99 ${p99Ms.toFixed(2)} ms over ${ticks} ticks (target ${LIMIT_MS} ms; processor time median ${cpuMs.toFixed(2)}, p99 ${cpuP99Ms.toFixed(2)} ms), ` +
      `main thread ${busyMs.toFixed(2)} ms per 500 ms with the still reloads, ` +
      `waveforms redrawn: ${redrawn.join(', ') || 'none'} (only ${AUDIO_IDS.join(', ')} may); load average ${loadavg()[0].toFixed(1)}`,
  );
  if (process.argv.includes('--json')) {
    console.log(JSON.stringify({ cards: CARDS, tick_median_ms: perTick, tick_p99_ms: p99Ms, tick_cpu_median_ms: cpuMs, tick_cpu_p99_ms: cpuP99Ms, ticks }));
  }
  process.exitCode = p99Ms <= LIMIT_MS && redrawn.every((id) => AUDIO_IDS.includes(id)) ? 0 : 1;
} finally {
  await Promise.all([browser.close(), site.close(), files.close()]);
  rmSync(root, { recursive: true, force: true });
}
