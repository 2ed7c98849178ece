// What the preview panel costs while the operator trims: an audio clip with 2000 peaks in
// headless Chromium with the fake shell. It reports the slowest wheel step on the waveform
// (the zoom and the redraw it makes, up to the next task), then drags the out handle for
// 2 s and reports the frame rate and the long tasks (over 50 ms) meanwhile.
// Targets: a wheel step at most 4 ms; the drag at 60 frames/s with no long task.
import { mkdtempSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { spawnSync } from 'node:child_process';
import { launchBrowser, openConsole, serveConsole, serveFiles } from '../e2e/harness.mjs';
import setup from '../e2e/build_console.mjs';

const PEAKS = 2000;
const WHEEL_LIMIT_MS = 4;
const DRAG_MS = 2000;

setup();
const root = mkdtempSync(join(tmpdir(), 'vorn-bench-preview-'));
spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=300:duration=30', join(root, 'tone.wav')]);
const [browser, site, files] = await Promise.all([launchBrowser(), serveConsole(), serveFiles(root)]);
try {
  const item = {
    id: 'a', name: 'Tone', kind: 'local_audio', source: '', local_path: '/tone.wav', proxy_path: null, thumbnail_path: null, thumbnail_version: 0,
    duration_secs: 30, width: 0, height: 0, fps_num: null, fps_den: null, in_marker_secs: 2, out_marker_secs: 20, tags: [], download_progress: null,
    proxying: false, waveform_peaks: Array.from({ length: PEAKS }, (_, k) => Math.abs(Math.sin(k / 37))), available: true, volume_scale: 1,
    loop_mode: false, stale: false,
  };
  const state = { media: [item], scenes: [{ id: 's1', name: 'Scene 1', media_ids: ['a'], grid_cols: 8, grid_rows: 4 }], active_scene_id: 's1', api_port: files.port };
  const { page } = await openConsole(browser.browser, site.url, {
    viewport: { width: 1600, height: 1000 },
    script: (fake, s) => {
      fake.answer('get_full_state', s).answer('get_all_tags', []).answer('list_pending_clients', []).answer('preflight_check', []);
      for (const cmd of ['set_out_marker', 'set_in_marker']) fake.answer(cmd, null);
    },
    arg: state,
  });
  await page.locator('[data-media-id="a"]').waitFor();
  await page.getByRole('button', { name: 'Manage Clip' }).click();
  await page.locator('.filmstrip [data-media-id="a"]').click();
  await page.waitForFunction(() => Number.isFinite(document.querySelector('.preview video')?.duration));
  await page.locator('.preview video').evaluate((v) => v.pause());

  const steps = await page.locator('.audio-wave').evaluate(async (wave) => {
    const r = wave.getBoundingClientRect();
    const times = [];
    for (let i = 0; i < 40; i++) {
      const deltaY = i < 20 ? -100 : 100;
      const t0 = performance.now();
      wave.dispatchEvent(new WheelEvent('wheel', { deltaY, clientX: r.left + r.width * 0.3, clientY: r.top + 10, bubbles: true, cancelable: true }));
      await new Promise((ok) => setTimeout(ok, 0));
      times.push(performance.now() - t0);
      await new Promise((ok) => requestAnimationFrame(() => ok()));
    }
    return times;
  });
  const worstWheel = Math.max(...steps);
  if (process.env.VERBOSE) console.log(steps.map((t) => t.toFixed(1)).join(" "));

  await page.evaluate(() => {
    window.__long = [];
    window.__frames = 0;
    new PerformanceObserver((l) => window.__long.push(...l.getEntries().map((e) => e.duration))).observe({ type: 'longtask' });
    const count = () => {
      window.__frames++;
      requestAnimationFrame(count);
    };
    requestAnimationFrame(count);
  });
  const handle = await page.locator('.marker.out').boundingBox();
  const track = await page.locator('.seek-track').boundingBox();
  await page.mouse.move(handle.x + 1, handle.y + 5);
  await page.mouse.down();
  const start = Date.now();
  const f0 = await page.evaluate(() => window.__frames);
  for (let i = 0; Date.now() - start < DRAG_MS; i++) {
    await page.mouse.move(track.x + track.width * (0.5 + 0.4 * Math.sin(i / 10)), handle.y + 5);
  }
  const frames = (await page.evaluate(() => window.__frames)) - f0;
  const elapsed = Date.now() - start;
  await page.mouse.up();
  const longTasks = await page.evaluate(() => window.__long);
  const fps = (frames * 1000) / elapsed;

  console.log(
    `ui-preview: ${PEAKS} peaks: slowest wheel step ${worstWheel.toFixed(2)} ms (target ${WHEEL_LIMIT_MS} ms); out handle drag ${fps.toFixed(0)} frames/s ` +
      `with ${longTasks.length} long tasks (target 60, 0); load average ${loadavg()[0].toFixed(1)}`,
  );
  process.exitCode = worstWheel <= WHEEL_LIMIT_MS && fps >= 57 && longTasks.length === 0 ? 0 : 1;
} finally {
  await Promise.all([browser.close(), site.close(), files.close()]);
  rmSync(root, { recursive: true, force: true });
}
