// How long the console takes from "media-updated" to a redrawn page when the library
// answer is large: 300 clips with 2000 waveform peaks each (about 6 MB of JSON), parsed,
// put into the stores and drawn. Headless Chromium with the fake shell; target 100 ms.
import { launchBrowser, openConsole, serveConsole } from '../e2e/harness.mjs';
import setup from '../e2e/build_console.mjs';

const ITEMS = 300;
const PEAKS = 2000;
const RUNS = 15;
const LIMIT_MS = 100;

function library() {
  const media = [];
  for (let i = 0; i < ITEMS; i++) {
    const id = `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;
    media.push({
      id, name: `Clip ${i}`, kind: i % 3 === 0 ? 'local_audio' : 'local_video', source: `/media/clip ${i}.mp4`,
      local_path: `/media/clip ${i}.mp4`, proxy_path: null, thumbnail_path: `/thumbs/${id}.jpg`, thumbnail_version: 1,
      duration_secs: 30 + i, width: 1920, height: 1080, fps_num: 30000, fps_den: 1001, in_marker_secs: null,
      out_marker_secs: null, tags: ['news', `t${i % 7}`], download_progress: null, proxying: false,
      waveform_peaks: Array.from({ length: PEAKS }, (_, k) => Math.round(Math.abs(Math.sin(i + k / 37)) * 1e6) / 1e6),
      available: true, volume_scale: 1.0, loop_mode: false, stale: false,
    });
  }
  const scenes = [{ id: 's1', name: 'Scene 1', media_ids: media.map((m) => m.id), grid_cols: 8, grid_rows: 4 }];
  return JSON.stringify({ media, scenes, active_scene_id: 's1', api_port: 7878 });
}

setup();
const json = library();
const [browser, site] = await Promise.all([launchBrowser(), serveConsole()]);
try {
  const { page } = await openConsole(browser.browser, site.url, {
    script: (fake) => fake.answer('get_all_tags', ['news']).answer('list_pending_clients', []).answer('preflight_check', []),
  });
  await page.evaluate((text) => window.__fake.answerJson('get_full_state', text), json);
  const runs = await page.evaluate(async (n) => {
    const fake = window.__fake;
    const out = [];
    for (let i = 0; i < n; i++) {
      const t0 = performance.now();
      const tagsAsked = new Promise((ok) => (fake.onCall = (cmd) => cmd === 'get_all_tags' && ok()));
      fake.emit('media-updated', '');
      await tagsAsked;
      await new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0)));
      out.push(performance.now() - t0);
    }
    return out;
  }, RUNS);
  runs.sort((a, b) => a - b);
  const median = runs[Math.floor(runs.length / 2)];
  console.log(`ui-refresh: ${(json.length / 1e6).toFixed(1)} MB state, median ${median.toFixed(1)} ms, worst ${runs.at(-1).toFixed(1)} ms (target ${LIMIT_MS} ms)`);
  process.exitCode = median <= LIMIT_MS ? 0 : 1;
} finally {
  await Promise.all([browser.close(), site.close()]);
}
