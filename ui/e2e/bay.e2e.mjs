// The clip cards in the shipped console: real pointer, layout, timers, canvas and font,
// against the fake shell and the files stand-in (lavfi-made thumbnails).
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { calls, emit, launchBrowser, openConsole, screenshot, serveConsole, serveFiles } from './harness.mjs';

let browser;
let site;
let files;
let filesRoot;

function makeThumb(path, source) {
  const r = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `${source}=size=320x180`, '-frames:v', '1', path]);
  if (r.status !== 0) throw new Error(`ffmpeg: ${r.stderr}`);
}

beforeAll(async () => {
  filesRoot = mkdtempSync(join(tmpdir(), 'vorn-ui-bay-'));
  mkdirSync(join(filesRoot, 'a b'));
  makeThumb(join(filesRoot, 'a b', 'video.jpg'), 'testsrc');
  makeThumb(join(filesRoot, 'a b', 'audio #1.jpg'), 'smptebars');
  [browser, site, files] = await Promise.all([launchBrowser(), serveConsole(), serveFiles(filesRoot)]);
});

afterAll(async () => {
  await Promise.all([browser?.close(), site?.close(), files?.close()]);
  rmSync(filesRoot, { recursive: true, force: true });
});

/** One scene of cards in every look, with the files server as the remote-control port. */
function backEnd(fake, port) {
  const base = { source: '', local_path: '/m/x.mp4', proxy_path: null, thumbnail_path: null, thumbnail_version: 0, duration_secs: 60,
    width: 1920, height: 1080, fps_num: 25, fps_den: 1, in_marker_secs: null, out_marker_secs: null, tags: [], download_progress: null,
    proxying: false, waveform_peaks: null, available: true, volume_scale: 1, loop_mode: false, stale: false };
  const peaks = Array.from({ length: 2000 }, (_, i) => Math.abs(Math.sin(i / 40)) * (0.4 + 0.6 * Math.abs(Math.cos(i / 300))));
  const media = [
    { ...base, id: 'v', name: 'Opener video', kind: 'local_video', thumbnail_path: '/a b/video.jpg', thumbnail_version: 2, in_marker_secs: 6, out_marker_secs: 50 },
    { ...base, id: 'x', name: 'Stinger audio', kind: 'local_audio', duration_secs: 30, waveform_peaks: peaks, loop_mode: true },
    { ...base, id: 'y', name: 'Bed audio with art', kind: 'local_audio', duration_secs: 45, thumbnail_path: '/a b/audio #1.jpg' },
    { ...base, id: 'w', name: 'Second video', kind: 'local_video', duration_secs: 20 },
    { ...base, id: 'd', name: 'Downloading link', kind: 'you_tube', duration_secs: null, download_progress: 0.4 },
    { ...base, id: 'p', name: 'Making proxy', kind: 'remote_video', proxying: true },
    { ...base, id: 'u', name: 'Missing file', kind: 'local_video', available: false },
    { ...base, id: 's', name: 'Blip', kind: 'local_audio', duration_secs: 0.4 },
  ];
  const scene = { id: 's1', name: 'Scene 1', media_ids: media.map((m) => m.id), grid_cols: 4, grid_rows: 3 };
  fake
    .answer('get_full_state', { media, scenes: [scene], active_scene_id: 's1', api_port: port })
    .answer('get_all_tags', [])
    .answer('list_pending_clients', [])
    .answer('preflight_check', []);
  for (const cmd of ['play_to_ndi', 'pause_ndi', 'stop_video', 'stop_audio', 'stop_mix_clip', 'set_clip_volume', 'webhook_fire']) fake.answer(cmd, null);
  fake.fail('set_loop_mode', 'not implemented yet: set_loop_mode');
}

async function open({ clock = false } = {}) {
  const c = await openConsole(browser.browser, site.url, { script: backEnd, arg: files.port, clock });
  await c.page.waitForFunction(() => window.__fake.listenerCount('api-stop') === 1 && window.__fake.names().includes('preflight_check'));
  if (clock) {
    const now = await c.page.evaluate(() => Date.now());
    await c.page.clock.pauseAt(now + 1000);
  }
  await c.page.locator('[data-media-id="v"] img.thumb-img').waitFor();
  await c.page.evaluate(() => (window.__fake.calls = []));
  return c;
}

const picture = (page, id) => page.locator(`[data-media-id="${id}"] .thumb`);
const cardOf = (page, id) => page.locator(`[data-media-id="${id}"] .card`);
const plays = async (page) => (await calls(page)).filter(([c]) => c === 'play_to_ndi').map(([, a]) => a);
const stillRequests = () => files.requests.filter((r) => r.startsWith('/preview/frame?t=')).length;

describe('clip cards in the browser', () => {
  it('opens the menu at the press point after a hold and swallows the click that follows', async () => {
    const { page, context, errors } = await open();
    await page.evaluate(() => {
      window.__clicks = 0;
      document.addEventListener('click', () => window.__clicks++);
    });
    const box = await picture(page, 'w').boundingBox();
    const [x, y] = [Math.round(box.x + 40), Math.round(box.y + 30)];
    await page.mouse.move(x, y);
    await page.mouse.down();
    // Released once the hold has opened the menu: on a loaded machine a release sent after
    // a fixed time can reach the page together with the press.
    const menu = page.locator('.clip-menu');
    await menu.waitFor();
    await page.mouse.up();
    expect(await menu.evaluate((el) => [el.style.left, el.style.top])).toEqual([`${x}px`, `${y}px`]);
    expect(await menu.textContent()).toContain('Info');
    await screenshot(page, 'card-menu-after-hold');
    expect(await page.evaluate(() => window.__clicks)).toBe(0);
    expect(await plays(page)).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('fires on click, scrubs the live clip across its full width and ends with one forced call at 60 s', async () => {
    const { page, context } = await open();
    await picture(page, 'v').click();
    await page.waitForFunction(() => window.__fake.names().includes('webhook_fire'));
    expect(await plays(page)).toEqual([{ id: 'v', startSecs: 6 }]);
    await cardOf(page, 'v').and(page.locator('.active')).waitFor();
    const box = await picture(page, 'v').boundingBox();
    const y = box.y + box.height / 2;
    await page.mouse.move(box.x + 1, y);
    await page.mouse.down();
    for (let i = 1; i <= 12; i++) await page.mouse.move(box.x + 1 + (i * (box.width + 40)) / 12, y);
    await page.locator('[data-media-id="v"] .countdown.scrubbing').waitFor();
    expect(await page.locator('[data-media-id="v"] .countdown').textContent()).toBe('01:00');
    await screenshot(page, 'card-scrubbing');
    await page.mouse.up();
    await page.waitForFunction(() => window.__fake.callsOf('play_to_ndi').some((a) => a.force === true));
    await page.waitForTimeout(100);
    const scrubs = (await plays(page)).slice(1);
    expect(scrubs.at(-1)).toEqual({ id: 'v', startSecs: 60, force: true });
    expect(scrubs.slice(0, -1).every((a) => a.force === undefined)).toBe(true);
    expect(scrubs.filter((a) => a.force)).toHaveLength(1);
    // the release after a drag fires nothing
    expect((await calls(page)).filter(([c, a]) => c === 'webhook_fire' && a.event === 'start')).toHaveLength(1);
    await context.close();
  });

  it('polls the live still about ten times a second only while a video card is live', async () => {
    // On the page's own clock, a tenth of a second at a time, each step waiting for the
    // request it causes: a busy machine slows the page's timers, never this count.
    const { page, context } = await open({ clock: true });
    const stepAndSettle = async (ms) => {
      const had = stillRequests();
      await page.clock.runFor(ms);
      await expect.poll(stillRequests, { timeout: 3000 }).toBeGreaterThan(had);
    };
    const before = stillRequests();
    await page.clock.runFor(500);
    await page.waitForTimeout(100);
    expect(stillRequests()).toBe(before);
    await picture(page, 'v').click();
    await page.locator('[data-media-id="v"] .card.active').waitFor();
    await stepAndSettle(100);
    await page.locator('[data-media-id="v"] img.live-preview:not(.pending)[src]').waitFor();
    const from = stillRequests();
    for (let i = 0; i < 10; i++) await stepAndSettle(100);
    await page.waitForTimeout(100);
    expect(stillRequests() - from).toBe(10);
    await page.locator('[data-media-id="v"] .ctrl-stop').click();
    await page.locator('[data-media-id="v"] img.live-preview').first().waitFor({ state: 'detached' });
    const stopped = stillRequests();
    await page.clock.runFor(400);
    await page.waitForTimeout(100);
    expect(stillRequests()).toBe(stopped);
    expect((await calls(page)).map(([c]) => c)).toContain('stop_video');
    await context.close();
  });

  it('counts down in the LED face, pauses, and turns inactive when the clip ends', async () => {
    const { page, context } = await open();
    await picture(page, 'v').click();
    await picture(page, 'x').click();
    const countdown = page.locator('[data-media-id="v"] .countdown');
    await countdown.waitFor();
    await page.waitForFunction(() => document.fonts.check('16px LEDBoard7'));
    expect(await countdown.evaluate((el) => getComputedStyle(el).fontFamily)).toContain('LEDBoard7');
    await page.locator('[data-media-id="x"] .countdown').waitFor();
    await emit(page, 'kvq-video-audio-level', 0.6);
    await emit(page, 'kvq-audio-level', 0.35);
    await screenshot(page, 'cards-live-video-and-running-audio');

    await page.locator('[data-media-id="x"] .ctrl-pause').click();
    await page.locator('[data-media-id="x"] .ctrl-pause[title="Resume"]').waitFor();
    await screenshot(page, 'card-audio-paused');

    await emit(page, 'kvq-clip-ended', 'v');
    await page.locator('[data-media-id="v"] .card.active').waitFor({ state: 'detached' });
    expect(await page.locator('[data-media-id="v"] .countdown').count()).toBe(0);
    expect(await page.locator('[data-media-id="x"] .card.active').count()).toBe(1);
    await screenshot(page, 'cards-after-clip-end');
    await context.close();
  });

  it('sets the volume with an upward drag and draws the waveform played part in green', async () => {
    const { page, context } = await open();
    const box = await picture(page, 'x').boundingBox();
    const x = box.x + box.width / 2;
    await page.mouse.move(x, box.y + box.height - 2);
    await page.mouse.down();
    await page.mouse.move(x, box.y + box.height - 20);
    await page.mouse.move(x, box.y - 300);
    await page.locator('[data-media-id="x"] .countdown.scrubbing').waitFor();
    expect(await page.locator('[data-media-id="x"] .countdown').textContent()).toBe('100%');
    await screenshot(page, 'card-volume-drag');
    await page.mouse.up();
    await page.waitForTimeout(100);
    const volumes = (await calls(page)).filter(([c]) => c === 'set_clip_volume').map(([, a]) => a);
    expect(volumes.at(-1)).toEqual({ id: 'x', vol: 1 });
    expect(await plays(page)).toEqual([]);

    await picture(page, 'x').click();
    await page.waitForFunction(() => Number(document.querySelector('[data-media-id="x"] svg.waveform stop')?.getAttribute('offset')) > 0);
    // the bars are filled green up to the split and blue after it, the split a little way in
    const [played, unplayed] = await page.locator('[data-media-id="x"] svg.waveform stop').evaluateAll((stops) =>
      stops.map((s) => [getComputedStyle(s).stopColor, Number(s.getAttribute('offset'))]),
    );
    expect(played[0]).toBe('rgb(68, 255, 136)');
    expect(unplayed[0]).toBe('rgb(74, 143, 255)');
    expect(played[1]).toBeGreaterThan(0);
    expect(played[1]).toBeLessThan(0.5);
    expect(unplayed[1]).toBe(played[1]);
    const fill = await page.locator('[data-media-id="x"] svg.waveform path').evaluate((p) => getComputedStyle(p).fill);
    const gradient = await page.locator('[data-media-id="x"] svg.waveform linearGradient').getAttribute('id');
    expect(fill).toContain(`#${gradient}`);
    await screenshot(page, 'card-audio-waveform-progress');
    await context.close();
  });
});
