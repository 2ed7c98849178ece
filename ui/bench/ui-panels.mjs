// What the stream information panel costs while it stays open: 60 s with instant answers
// from the fake shell in headless Chromium. From a trace of the page's main thread it
// reports the share of time the thread was busy, and it samples the page's element count
// every 10 s. Targets: busy at most 2 % of the time; the element count flat pass to pass.
import { loadavg } from 'node:os';
import { launchBrowser, openConsole, serveConsole } from '../e2e/harness.mjs';
import setup from '../e2e/build_console.mjs';

const OPEN_MS = Number(process.env.VORN_BENCH_MS ?? 60_000);
const BUSY_LIMIT = 0.02;

setup();
const [browser, site] = await Promise.all([launchBrowser(), serveConsole()]);
try {
  const { page } = await openConsole(browser.browser, site.url, {
    script: (fake) => {
      fake
        .answer('get_full_state', { media: [], scenes: [{ id: 's1', name: 'Scene 1', media_ids: [], grid_cols: 8, grid_rows: 4 }], active_scene_id: 's1', api_port: 7878 })
        .answer('get_all_tags', []).answer('list_pending_clients', []).answer('preflight_check', [])
        .answer('get_output_status', { shm_available: true, kvq_video_receivers: 2, kvq_audio_receivers: 1, kvq_shm_receivers: 1, ndi_available: false, shm_latency_ms: 1, udp_latency_ms: 3 })
        .answer('get_stream_info', { video_codec: 'h264', detected_encoder: 'libx264', bitrate_kbps: 8000, gop_size: 30, fec_n: 4, fec_overhead_pct: 25,
          ndi_lib_path: null, ffmpeg_path: '/usr/bin/ffmpeg', ffprobe_path: '/usr/bin/ffprobe', yt_dlp_path: '/usr/bin/yt-dlp' })
        .answer('get_available_encoders', ['libx264', 'h264_vaapi'])
        .answer('get_available_kvq_codecs', ['raw', 'h264', 'h265'])
        .answer('get_receivers', [
          { stream: 'video', transport: 'UDP', addr: '10.0.0.5:5000', latency_ms: 3 },
          { stream: 'video', transport: 'SHM', addr: null, latency_ms: 1 },
          { stream: 'audio', transport: 'UDP', addr: '10.0.0.5:5002', latency_ms: null },
        ]);
    },
  });
  await page.getByTitle('Stream Info').click();
  await page.locator('.panel[aria-label="Stream Info"] .receiver').first().waitFor();
  await page.waitForTimeout(2000);

  const counts = [];
  await browser.browser.startTracing(page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline'] });
  for (let t = 0; t < OPEN_MS; t += 10_000) {
    counts.push(await page.evaluate(() => document.getElementsByTagName('*').length));
    await page.waitForTimeout(Math.min(10_000, OPEN_MS - t));
  }
  counts.push(await page.evaluate(() => document.getElementsByTagName('*').length));
  const events = JSON.parse((await browser.browser.stopTracing()).toString()).traceEvents;
  const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  const tasks = events.filter((e) => e.pid === main.pid && e.tid === main.tid && e.ph === 'X' && e.name === 'RunTask' && e.dur);
  const busy = tasks.reduce((s, t) => s + t.dur, 0) / 1000 / OPEN_MS;
  const flat = counts.every((n) => n === counts[0]);

  console.log(
    `ui-panels: stream info open ${OPEN_MS / 1000} s: main thread busy ${(busy * 100).toFixed(2)} % (target ${BUSY_LIMIT * 100} %), ` +
      `element counts ${counts.join(', ')} (${flat ? 'flat' : 'growing'}); load average ${loadavg()[0].toFixed(1)}`,
  );
  process.exitCode = busy <= BUSY_LIMIT && flat ? 0 : 1;
} finally {
  await Promise.all([browser.close(), site.close()]);
}
