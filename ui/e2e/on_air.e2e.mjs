// What the console shows of what is on air, in the shipped console against the fake shell:
// refused fires, screen switches, covered panels, renames, the trim panel's clip, looping
// videos, the grid selector and the tag filter.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { calls, emit, launchBrowser, openConsole, screenshot, serveConsole, serveFiles } from './harness.mjs';

let browser;
let site;
let files;
let filesRoot;

beforeAll(async () => {
  filesRoot = mkdtempSync(join(tmpdir(), 'vorn-ui-onair-'));
  const r = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=25:duration=4', '-c:v', 'libx264', '-pix_fmt', 'yuv420p',
    '-g', '5', '-movflags', '+faststart', join(filesRoot, 'clip.mp4')]);
  if (r.status !== 0) throw new Error(`ffmpeg: ${r.stderr}`);
  [browser, site, files] = await Promise.all([launchBrowser(), serveConsole(), serveFiles(filesRoot)]);
});

afterAll(async () => {
  await Promise.all([browser?.close(), site?.close(), files?.close()]);
  rmSync(filesRoot, { recursive: true, force: true });
});

const NO_FILE = 'no local file for this media item';

function library(port) {
  const base = { kind: 'local_video', source: '', local_path: '/clip.mp4', proxy_path: null, thumbnail_path: null, thumbnail_version: 0, duration_secs: 60,
    width: 320, height: 180, fps_num: 25, fps_den: 1, in_marker_secs: null, out_marker_secs: null, tags: [], download_progress: null,
    proxying: false, waveform_peaks: null, available: true, volume_scale: 1, loop_mode: false, stale: false };
  const media = [
    { ...base, id: 'v', name: 'Opener Video', tags: ['News'] },
    { ...base, id: 'x', name: 'Bed', kind: 'local_audio', duration_secs: 30, tags: ['Music'] },
    { ...base, id: 'y', name: 'Sting', kind: 'local_audio', duration_secs: 5, tags: ['music', 'news'] },
    { ...base, id: 'l', name: 'Loop video', duration_secs: 4, loop_mode: true },
    { ...base, id: 'd', name: 'Downloading', kind: 'you_tube', local_path: null, duration_secs: null, download_progress: 0.1 },
  ];
  const scenes = [
    { id: 's1', name: 'Scene 1', media_ids: media.map((m) => m.id), grid_cols: 8, grid_rows: 4 },
    { id: 's2', name: 'Scene 2', media_ids: ['y'], grid_cols: 8, grid_rows: 4 },
  ];
  return { media, scenes, active_scene_id: 's1', api_port: port };
}

function backEnd(fake, state) {
  window.__library = state;
  fake
    .answer('get_full_state', state)
    .answer('get_all_tags', ['News', 'Music', 'music', 'news'])
    .answer('list_pending_clients', [])
    .answer('preflight_check', [])
    .answer('get_output_status', { shm_available: false, kvq_video_receivers: 0, kvq_audio_receivers: 0, kvq_shm_receivers: 0, ndi_available: false, shm_latency_ms: null, udp_latency_ms: null })
    .answer('get_playback_position', 0)
    .answer('get_playback_state', 'stopped')
    .fail('get_stream_info', 'off')
    .fail('get_receivers', 'off')
    .answer('get_endpoints', []);
  for (const cmd of ['play_to_ndi', 'pause_ndi', 'stop_video', 'stop_audio', 'stop_mix_clip', 'webhook_fire', 'set_in_marker', 'set_out_marker', 'clear_markers',
    'set_ndi_end', 'generate_thumbnail_at', 'rename_media', 'set_scene_grid', 'set_active_scene']) fake.answer(cmd, null);
}

async function open({ clock = false } = {}) {
  const c = await openConsole(browser.browser, site.url, { script: backEnd, arg: library(files.port), clock });
  c.page.setDefaultTimeout(8000);
  await c.page.waitForFunction(() => window.__fake.listenerCount('url-dropped') === 1 && window.__fake.names().includes('preflight_check'));
  if (clock) {
    const now = await c.page.evaluate(() => Date.now());
    await c.page.clock.pauseAt(now + 1000);
  }
  await c.page.locator('[data-media-id="v"] .thumb').waitFor();
  await clear(c.page);
  return c;
}

const clear = (page) => page.evaluate(() => (window.__fake.calls = []));
const picture = (page, id) => page.locator(`[data-media-id="${id}"] .thumb`);
const card = (page, id) => page.locator(`[data-media-id="${id}"] .card`);
const isActive = (page, id) => card(page, id).evaluate((el) => el.classList.contains('active'));
const countdown = (page, id) => page.locator(`[data-media-id="${id}"] .countdown`).textContent();
const starts = async (page) => (await calls(page)).filter(([c, a]) => c === 'webhook_fire' && a.event === 'start').map(([, a]) => a.clipId);
const failNextPlay = (page) => page.evaluate((e) => window.__fake.next('play_to_ndi', { error: e }), NO_FILE);
// What the preview's keys can send (the panels' own polls run meanwhile).
const KEY_COMMANDS = ['set_in_marker', 'set_out_marker', 'clear_markers', 'set_ndi_end', 'generate_thumbnail_at', 'get_full_state', 'get_all_tags'];
const keyCommands = async (page) => (await calls(page)).filter(([c]) => KEY_COMMANDS.includes(c));
const logLines = (page) => page.locator('.messages-panel .entry').evaluateAll((els) => els.map((el) => [el.dataset.severity, el.querySelector('.source').textContent, el.querySelector('.message').textContent]));

describe('what is on air', () => {
  it('puts a refused fire or resume back as it was, sends no start and tells the operator', async () => {
    const { page, context, errors } = await open();
    await failNextPlay(page);
    await picture(page, 'v').click();
    await page.locator('.messages-panel .entry').first().waitFor();
    expect(await isActive(page, 'v')).toBe(false);
    expect(await page.locator('.stop-all.hot').count()).toBe(0);
    await page.locator('.messages-panel .close').click();

    // An audio clip that plays, is paused, and whose resume is refused stays paused.
    await picture(page, 'x').click();
    await page.waitForFunction(() => window.__fake.callsOf('webhook_fire').some((a) => a.event === 'start'));
    await page.locator('[data-media-id="x"] .ctrl-pause[title="Pause"]').click();
    await failNextPlay(page);
    await page.locator('[data-media-id="x"] .ctrl-pause[title="Resume"]').click();
    await page.locator('.messages-panel .entry').nth(1).waitFor();
    await page.locator('.messages-panel .close').click();
    expect(await page.locator('[data-media-id="x"] .ctrl-pause').getAttribute('title')).toBe('Resume');
    expect(await isActive(page, 'x')).toBe(true);

    expect(await starts(page)).toEqual(['x']);
    await page.locator('button.messages').click();
    expect(await logLines(page)).toEqual([
      ['error', 'Playout', `Bed: ${NO_FILE}`],
      ['error', 'Playout', `Opener Video: ${NO_FILE}`],
    ]);
    await screenshot(page, 'on-air-refused-fire');
    expect(errors).toEqual([]);
    await context.close();
  });

  it('keeps the bay picture of what is on air across screen switches, clip ends seen while away', async () => {
    const { page, context } = await open({ clock: true });
    for (const id of ['v', 'x', 'y']) await picture(page, id).click();
    await page.waitForFunction(() => window.__fake.callsOf('webhook_fire').length === 3);
    await page.clock.runFor(2000);
    expect(await countdown(page, 'v')).toBe('00:58');

    const away = async (ms, during) => {
      await page.keyboard.press('v');
      await page.locator('.progress-track').waitFor();
      await page.clock.runFor(ms);
      if (during) await during();
      await page.keyboard.press('m');
      await page.locator('[data-media-id="v"] .thumb').waitFor();
    };
    await away(1000);
    expect(await Promise.all(['v', 'x', 'y'].map((id) => isActive(page, id)))).toEqual([true, true, true]);
    expect(await countdown(page, 'v')).toBe('00:57');
    expect(await countdown(page, 'x')).toBe('00:27');
    expect(await page.locator('[data-media-id="x"] .ctrl-stop').count()).toBe(1);
    expect(await page.locator('.stop-all.hot').count()).toBe(1);

    // Away again: the sting ends on the bay's own clock, the video's end arrives as an event.
    await away(3000, () => emit(page, 'kvq-clip-ended', 'v'));
    expect(await Promise.all(['v', 'x', 'y'].map((id) => isActive(page, id)))).toEqual([false, true, false]);
    expect(await countdown(page, 'x')).toBe('00:24');
    expect(await page.locator('.stop-all.hot').count()).toBe(1);
    await clear(page);
    await page.locator('.stop-all').click();
    expect((await calls(page)).filter(([c]) => c !== 'webhook_fire').map(([c]) => c)).toEqual(['stop_video', 'stop_audio']);
    await page.locator('[data-media-id="x"] .card.active').waitFor({ state: 'detached' });
    await context.close();
  });

  it('shows the clips on air when they come back into view: another scene, a filter', async () => {
    const { page, context } = await open({ clock: true });
    for (const id of ['v', 'x']) await picture(page, id).click();
    await page.waitForFunction(() => window.__fake.callsOf('webhook_fire').length === 2);
    await page.clock.runFor(2000);
    const tab = (name) => page.locator('.tab', { hasText: name });

    await tab('Scene 2').click();
    await page.locator('[data-media-id="v"]').waitFor({ state: 'detached' });
    await page.clock.runFor(3000);
    // Nothing of the scene shown plays, but the bed and the video do.
    expect(await page.locator('.stop-all.hot').count()).toBe(1);
    await tab('Scene 1').click();
    await picture(page, 'v').waitFor();
    expect(await Promise.all(['v', 'x'].map((id) => isActive(page, id)))).toEqual([true, true]);
    expect([await countdown(page, 'v'), await countdown(page, 'x')]).toEqual(['00:55', '00:25']);
    expect(await page.locator('[data-media-id="x"] .ctrl-stop').count()).toBe(1);

    await page.locator('input.search').fill('Sting');
    await page.locator('.cell:not(.hidden)[data-media-id="y"]').waitFor();
    await page.clock.runFor(2000);
    await page.locator('input.search').fill('');
    await page.clock.runFor(500);
    expect([await countdown(page, 'v'), await countdown(page, 'x')]).toEqual(['00:52', '00:22']);
    expect(await Promise.all(['v', 'x'].map((id) => isActive(page, id)))).toEqual([true, true]);
    await context.close();
  });

  it('gives the keys only to the panel on top: a preview under another panel takes none', async () => {
    const { page, context } = await open();
    await picture(page, 'v').click();
    await page.waitForFunction(() => window.__fake.callsOf('webhook_fire').length === 1);
    const KEYS = ['i', 'o', 'c', 't', ' ', 'ArrowLeft', 'ArrowRight'];
    for (const [button, layer] of [['.panel-button.info', '.info-layer'], ['.panel-button.endpoints', '.endpoints-layer']]) {
      await page.locator(button).click();
      await page.locator(layer).waitFor();
      // The panel button keeps the focus, where Space would press it.
      await page.evaluate(() => document.activeElement?.blur());
      await page.getByRole('button', { name: 'Manage Clip' }).click();
      await page.waitForFunction(() => document.querySelector('.preview video')?.readyState >= 1);
      await page.evaluate(() => document.querySelector('.preview video').pause());
      const before = await page.locator('.preview video').evaluate((v) => [v.paused, v.currentTime]);
      await clear(page);
      for (const key of KEYS) await page.keyboard.press(key === ' ' ? 'Space' : key);
      // Escape closes the panel on top only.
      await page.keyboard.press('Escape');
      await page.locator(layer).waitFor({ state: 'detached' });
      expect(await page.locator('.preview').count()).toBe(1);
      expect(await keyCommands(page)).toEqual([]);
      expect(await page.locator('.preview video').evaluate((v) => [v.paused, v.currentTime])).toEqual(before);
      // Uncovered, the preview hears its keys again.
      await page.keyboard.press('c');
      await page.waitForFunction(() => window.__fake.names().includes('set_ndi_end'));
      expect(await keyCommands(page)).toEqual([
        ['clear_markers', { id: 'v' }],
        ['set_ndi_end', { id: 'v', endSecs: null }],
        ['get_full_state', {}],
        ['get_all_tags', {}],
      ]);
      await page.getByRole('button', { name: 'Manage Clip' }).click();
      await page.locator('.preview').waitFor({ state: 'detached' });
    }
    await context.close();
  });

  it('renames from a double-click in the normal grid; a refresh keeps the typed text unless the name changed', async () => {
    const { page, context } = await open();
    await page.locator('[data-media-id="d"] .label-name').dblclick();
    const field = page.locator('[data-media-id="d"] .name-input');
    await field.waitFor();
    expect(await field.inputValue()).toBe('Downloading');
    await field.fill('Interview');

    // Download progress: the same record with a new figure, twice.
    for (const progress of [0.15, 0.2]) {
      await page.evaluate((p) => {
        const lib = window.__library;
        lib.media.find((m) => m.id === 'd').download_progress = p;
        window.__fake.answer('get_full_state', lib);
        window.__fake.emit('media-updated');
      }, progress);
      await page.waitForFunction((p) => document.querySelector('[data-media-id="d"] .fill.download')?.style.width === `${p * 100}%`, progress);
    }
    expect(await field.inputValue()).toBe('Interview');
    expect(await page.evaluate(() => document.activeElement?.classList.contains('name-input'))).toBe(true);

    // A new name from the library restarts the field with it.
    await page.evaluate(() => {
      const lib = window.__library;
      lib.media.find((m) => m.id === 'd').name = 'Renamed elsewhere';
      window.__fake.answer('get_full_state', lib);
      window.__fake.emit('media-updated');
    });
    await page.waitForFunction(() => document.querySelector('[data-media-id="d"] .name-input')?.value === 'Renamed elsewhere');
    await field.fill('Interview');
    await clear(page);
    await field.press('Enter');
    await page.waitForFunction(() => window.__fake.names().includes('rename_media'));
    // The pending-clients poll may come first: what counts is the one rename the key sent.
    expect((await calls(page)).filter(([c]) => c === 'rename_media')).toEqual([['rename_media', { id: 'd', name: 'Interview' }]]);
    await field.waitFor({ state: 'detached' });
    await context.close();
  });

  it('keeps the trim panel on its clip, its unsaved points and its audition when the live clip stops or ends', async () => {
    const { page, context } = await open();
    await picture(page, 'v').click();
    await page.waitForFunction(() => window.__fake.callsOf('webhook_fire').length === 1);
    await page.getByRole('button', { name: 'Manage Clip' }).click();
    await page.locator('.preview .ndi-badge').waitFor();
    await page.waitForFunction(() => document.querySelector('.preview video')?.readyState >= 1);
    await page.evaluate(() => {
      const v = document.querySelector('.preview video');
      v.pause();
      v.currentTime = 1.5;
    });
    await page.evaluate(() => window.__fake.hold('set_in_marker'));
    await page.keyboard.press('i');
    const hint = page.locator('.marker-hint span').first();
    await page.waitForFunction(() => document.querySelector('.marker-hint span')?.textContent === 'I: in 00:01.500');

    await page.locator('.stop-all').click();
    await page.locator('.preview .ndi-badge').waitFor({ state: 'detached' });
    await emit(page, 'api-play', { id: 'v' });
    await page.locator('.preview .ndi-badge').waitFor();
    await emit(page, 'kvq-clip-ended', 'v');
    await page.locator('.preview .ndi-badge').waitFor({ state: 'detached' });

    expect(await page.locator('.preview .title').textContent()).toBe('Opener Video');
    expect(await hint.textContent()).toBe('I: in 00:01.500');
    expect(await page.locator('.preview video').evaluate((v) => [v.currentTime, new URL(v.src).pathname])).toEqual([1.5, '/files/clip.mp4']);
    await context.close();
  });
});

describe('downloads', () => {
  it('draws a download in blue, and a failed one on its card and in one line of the log for the usual notice', async () => {
    const { page, context } = await open({ clock: true });
    const d = page.locator('[data-media-id="d"]');
    expect(await d.locator('.fill.download').evaluate((el) => getComputedStyle(el).backgroundColor)).toBe('rgb(68, 170, 255)');
    // The animation over the card: its bar in that blue, nothing in the live green.
    const colours = await d.locator('.dl-overlay').evaluate(async (img) => {
      await img.decode();
      const ctx = Object.assign(document.createElement('canvas'), { width: img.naturalWidth, height: img.naturalHeight }).getContext('2d');
      ctx.drawImage(img, 0, 0);
      const px = ctx.getImageData(0, 0, img.naturalWidth, img.naturalHeight).data;
      const near = (i, [r, g, b]) => px[i + 3] > 200 && Math.abs(px[i] - r) < 40 && Math.abs(px[i + 1] - g) < 40 && Math.abs(px[i + 2] - b) < 40;
      let green = 0;
      let blue = 0;
      for (let i = 0; i < px.length; i += 4) {
        if (near(i, [0x44, 0xff, 0x88])) green++;
        if (near(i, [0x44, 0xaa, 0xff])) blue++;
      }
      return { green, blue };
    });
    expect(colours.green).toBe(0);
    expect(colours.blue).toBeGreaterThan(0);
    expect(await d.locator('.card.unavailable').count()).toBe(0);

    const output = [
      'Download failed: running yt-dlp: exit status 1',
      'WARNING: [generic] Falling back on generic information extractor',
      '[generic] watch: Downloading webpage',
      'ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found (caused by <HTTPError 404>)',
    ].join('\n');
    await page.evaluate((message) => {
      const lib = window.__library;
      lib.media.find((m) => m.id === 'd').download_progress = null;
      window.__fake.answer('get_full_state', lib);
      window.__fake.emit('media-updated');
      window.__fake.emit('vorn-notify', { source: 'Download', severity: 'error', message });
    }, output);
    await d.locator('.card.unavailable .unavail').waitFor();
    const entry = page.locator('.messages-panel .entry');
    expect(await entry.locator('.message').allTextContents()).toEqual(['Download failed: ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found (caused by <HTTPError 404>)']);
    expect(await entry.locator('.full').textContent()).toBe(output);
    await page.clock.runFor(8100);
    await page.locator('.messages-panel').waitFor({ state: 'detached' });
    // A new download takes the mark away.
    await page.evaluate(() => {
      const lib = window.__library;
      lib.media.find((m) => m.id === 'd').download_progress = 0;
      window.__fake.answer('get_full_state', lib);
      window.__fake.emit('media-updated');
    });
    await d.locator('.card.unavailable').waitFor({ state: 'detached' });
    await context.close();
  });
});

describe('plain displays', () => {
  it('shows a looping video its position within the current pass', async () => {
    const { page, context } = await open({ clock: true });
    await picture(page, 'l').click();
    await page.waitForFunction(() => window.__fake.callsOf('webhook_fire').length === 1);
    await page.clock.runFor(5000);
    expect(await countdown(page, 'l')).toBe('00:03');
    // the strip's picture is twice its width, coloured on the left half: at 75 % it is a quarter full
    const strip = await page.locator('[data-media-id="l"] .fill.play').evaluate((el) => el.style.backgroundPositionX);
    expect(strip).toBe('75%');
    await context.close();
  });

  it('shows the grid in force when set_scene_grid is refused', async () => {
    const { page, context } = await open();
    await page.evaluate(() => window.__fake.fail('set_scene_grid', 'cannot write the state file'));
    const select = page.locator('select.columns');
    expect(await select.inputValue()).toBe('0');
    await select.selectOption('1');
    await page.waitForFunction(() => window.__fake.names().includes('set_scene_grid'));
    await page.waitForFunction(() => document.querySelector('select.columns').value === '0');
    expect(await page.locator('.grid').evaluate((el) => el.style.gridTemplateColumns)).toBe('repeat(8, minmax(0px, 1fr))');
    await context.close();
  });

  it('matches library tags in any case and shows them in their own case', async () => {
    const { page, context } = await open();
    const field = page.locator('.tag-input');
    await field.fill('mus');
    expect(await page.locator('.suggestions li').allTextContents()).toEqual(['Music', 'music'].map((t) => expect.stringContaining(t)));
    await page.locator('.suggestions li').filter({ hasText: /^\s*Music\s*$/ }).dispatchEvent('mousedown');
    expect(await page.locator('.chip').allTextContents()).toEqual(['Music×']);
    // Typed in another case, the tag set already is not added again.
    await field.fill('MUSIC ');
    await field.press('Enter');
    expect(await page.locator('.chip').allTextContents()).toEqual(['Music×']);
    const shown = () => page.locator('.cell:not(.hidden)').evaluateAll((els) => els.map((el) => el.dataset.mediaId));
    expect(await shown()).toEqual(['x', 'y']);
    await field.fill('NEWS');
    await field.press('Enter');
    expect(await shown()).toEqual(['y']);
    expect(await page.locator('.chip').allTextContents()).toEqual(['Music×', 'News×']);
    await context.close();
  });
});
