// The preview and trim panel and the player view in the shipped console: real media made
// by ffmpeg, played by Chromium from the files stand-in with byte ranges, real keys and
// pointer, against the fake shell.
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

function ffmpeg(...args) {
  const r = spawnSync('ffmpeg', ['-v', 'error', '-y', ...args]);
  if (r.status !== 0) throw new Error(`ffmpeg: ${r.stderr}`);
}

beforeAll(async () => {
  filesRoot = mkdtempSync(join(tmpdir(), 'vorn-ui-preview-'));
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=25:duration=4', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=4', '-c:v', 'libx264',
    '-pix_fmt', 'yuv420p', '-g', '5', '-c:a', 'aac', '-shortest', '-movflags', '+faststart', join(filesRoot, 'clip.mp4'));
  ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=300:duration=3', join(filesRoot, 'tone.wav'));
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=320x180', '-frames:v', '1', join(filesRoot, 'thumb.jpg'));
  [browser, site, files] = await Promise.all([launchBrowser(), serveConsole(), serveFiles(filesRoot)]);
});

afterAll(async () => {
  await Promise.all([browser?.close(), site?.close(), files?.close()]);
  rmSync(filesRoot, { recursive: true, force: true });
});

function library(port) {
  const base = { kind: 'local_video', source: '', proxy_path: null, thumbnail_path: null, thumbnail_version: 0, width: 320, height: 180,
    fps_num: 25, fps_den: 1, in_marker_secs: null, out_marker_secs: null, tags: [], download_progress: null, proxying: false,
    waveform_peaks: null, available: true, volume_scale: 1, loop_mode: false, stale: false };
  const peaks = Array.from({ length: 2000 }, (_, i) => Math.abs(Math.sin(i / 25)) * (0.3 + 0.7 * Math.abs(Math.cos(i / 400))));
  const media = [
    { ...base, id: 'v', name: 'Test video', local_path: '/clip.mp4', thumbnail_path: '/thumb.jpg', duration_secs: 4, in_marker_secs: 1, out_marker_secs: 2.5 },
    { ...base, id: 'a', name: 'Tone', kind: 'local_audio', local_path: '/tone.wav', duration_secs: 3, width: 0, height: 0, fps_num: null, fps_den: null, waveform_peaks: peaks },
    { ...base, id: 'w', name: 'Second video', local_path: '/clip.mp4', duration_secs: 4 },
    { ...base, id: 'n', name: 'No file yet', kind: 'you_tube', local_path: null, duration_secs: null },
    { ...base, id: 'g', name: 'Gone', local_path: '/missing.mp4', duration_secs: 4 },
    { ...base, id: 'L', name: 'Long live clip', local_path: '/clip.mp4', duration_secs: 120, in_marker_secs: 30, out_marker_secs: 90 },
    { ...base, id: 'z', name: 'No in point', local_path: '/clip.mp4', duration_secs: 120, in_marker_secs: 0, out_marker_secs: 60 },
  ];
  const scenes = [{ id: 's1', name: 'Scene 1', media_ids: media.map((m) => m.id), grid_cols: 8, grid_rows: 4 }];
  return { media, scenes, active_scene_id: 's1', api_port: port };
}

function backEnd(fake, state) {
  fake
    .answer('get_full_state', state)
    .answer('get_all_tags', [])
    .answer('list_pending_clients', [])
    .answer('preflight_check', [])
    .answer('get_output_status', { shm_available: false, kvq_video_receivers: 0, kvq_audio_receivers: 0, kvq_shm_receivers: 0, ndi_available: false, shm_latency_ms: null, udp_latency_ms: null })
    .answer('get_playback_position', 0)
    .answer('get_playback_state', 'stopped');
  for (const cmd of ['play_to_ndi', 'pause_ndi', 'stop_video', 'stop_mix_clip', 'webhook_fire', 'set_in_marker', 'set_out_marker', 'clear_markers', 'set_ndi_end',
    'generate_thumbnail_at', 'pause_media', 'seek_media', 'rewind_media', 'reset_thumbnail']) fake.answer(cmd, null);
}

async function open() {
  const c = await openConsole(browser.browser, site.url, { script: backEnd, arg: library(files.port) });
  c.page.setDefaultTimeout(8000);
  c.logs = [];
  c.page.on('console', (m) => c.logs.push(m.text()));
  await c.page.waitForFunction(() => window.__fake.listenerCount('url-dropped') === 1 && window.__fake.names().includes('preflight_check'));
  await c.page.locator('[data-media-id="v"] .thumb').waitFor();
  return c;
}

const clear = (page) => page.evaluate(() => (window.__fake.calls = []));
const marks = async (page) =>
  (await calls(page))
    .filter(([c]) => ['set_in_marker', 'set_out_marker', 'clear_markers', 'set_ndi_end', 'generate_thumbnail_at', 'get_full_state'].includes(c))
    .map(([c, a]) => [c, a]);
const video = (page) => page.locator('.preview video');
const mediaTime = (page) => video(page).evaluate((v) => v.currentTime);
const near = (a, b, tol = 0.05) => expect(Math.abs(a - b)).toBeLessThanOrEqual(tol);
/** Presses a key and returns the media time its seek went to, read as the seek starts. */
async function seekOnKey(page, key) {
  await video(page).evaluate((v) => {
    window.__seekTo = undefined;
    v.addEventListener('seeking', () => (window.__seekTo = v.currentTime), { once: true });
  });
  await page.keyboard.press(key);
  await page.waitForFunction(() => window.__seekTo !== undefined);
  return page.evaluate(() => window.__seekTo);
}

/** Pauses the audition at `secs` and waits for the seek to land. */
async function auditionAt(page, secs) {
  await video(page).evaluate(
    (v, t) =>
      new Promise((done) => {
        v.pause();
        v.addEventListener('seeked', done, { once: true });
        v.currentTime = t;
      }),
    secs,
  );
}

/** Opens the panel and picks a clip in the filmstrip; waits for its metadata. */
async function previewOf(page, id) {
  await page.getByRole('button', { name: 'Manage Clip' }).click();
  await page.locator(`.filmstrip [data-media-id="${id}"]`).click();
  await page.waitForFunction(() => {
    const v = document.querySelector('.preview video');
    return v && v.readyState >= 1 && Number.isFinite(v.duration);
  });
}

/** Fires a card from the grid, then opens the panel on the clip the bay picks. */
async function fireAndPreview(page, id) {
  await page.locator(`[data-media-id="${id}"] .thumb`).click();
  await page.locator(`[data-media-id="${id}"] .card.active`).waitFor();
  await page.getByRole('button', { name: 'Manage Clip' }).click();
  await page.waitForFunction(() => {
    const v = document.querySelector('.preview video');
    return v && v.readyState >= 1 && Number.isFinite(v.duration);
  });
}

describe('preview panel', () => {
  it('auditions from the in point, pauses at the out point, and Space restarts at the in point', async () => {
    const { page, context, errors } = await open();
    await previewOf(page, 'v');
    // Played, and then held at the out point: an autoplaying video counts as paused until
    // its playback starts, and a loaded machine starts it late.
    await page.waitForFunction(() => {
      const v = document.querySelector('.preview video');
      const played = v.played.length > 0 ? v.played.end(v.played.length - 1) : 0;
      return played > 2 && v.paused && v.currentTime > 2;
    }, null, { timeout: 20000 }); // 1.5 s of audition; a loaded machine plays it slower
    near(await mediaTime(page), 2.5);
    expect(await page.locator('.preview .time.duration').textContent()).toBe('00:04.000');
    expect(await page.locator('.preview .time.current').textContent()).toBe('00:02.500');
    expect(await page.locator('.marker-hint').textContent()).toContain('I: in 00:01.000');
    await screenshot(page, 'preview-video');
    // Read as playback starts: by the time a loaded machine answers, it may have reached the out point again.
    await video(page).evaluate((v) => v.addEventListener('play', () => (window.__playAt = [v.currentTime, v.paused]), { once: true }));
    await page.keyboard.press(' ');
    await page.waitForFunction(() => window.__playAt !== undefined);
    const [playAt, pausedAtPlay] = await page.evaluate(() => window.__playAt);
    near(playAt, 1);
    expect(pausedAtPlay).toBe(false);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('on the live clip: "o" stores and moves the end, "i" only stores, "c" clears and lifts the end', async () => {
    const { page, context } = await open();
    await fireAndPreview(page, 'w');
    expect(await page.locator('.ndi-badge').textContent()).toBe('NDI');
    expect(await page.locator('.ndi-badge [data-icon="dot"]').count()).toBe(1);
    await page.keyboard.press('k'); // not a panel key
    // The program starts again from 0 (a remote start); the audition waits at 3.8 s, ahead of it.
    await emit(page, 'api-play', { id: 'w' });
    await auditionAt(page, 3.8);
    await clear(page);
    await page.keyboard.press('o');
    await page.waitForFunction(() => window.__fake.names().includes('get_full_state'));
    expect(await marks(page)).toEqual([
      ['set_out_marker', { id: 'w', secs: 3.8 }],
      ['set_ndi_end', { id: 'w', endSecs: 3.8 }],
      ['get_full_state', {}],
    ]);
    expect(await page.locator('.messages-panel').count()).toBe(0);
    await clear(page);
    await page.keyboard.press('i');
    await page.waitForFunction(() => window.__fake.names().includes('get_full_state'));
    expect(await marks(page)).toEqual([['set_in_marker', { id: 'w', secs: 3.8 }], ['get_full_state', {}]]);
    await clear(page);
    await page.keyboard.press('c');
    await page.waitForFunction(() => window.__fake.names().includes('get_full_state'));
    expect(await marks(page)).toEqual([['clear_markers', { id: 'w' }], ['set_ndi_end', { id: 'w', endSecs: null }], ['get_full_state', {}]]);
    expect(await page.locator('.marker-hint').textContent()).toContain('I: in -- O: out --');

    // The program is at 3.9 s; an out point at 1 s behind it is stored for the next fire only.
    await emit(page, 'api-play', { id: 'w', startSecs: 3.9 });
    await auditionAt(page, 1);
    await clear(page);
    await page.keyboard.press('o');
    await page.waitForFunction(() => window.__fake.names().includes('get_full_state'));
    expect(await marks(page)).toEqual([['set_out_marker', { id: 'w', secs: 1 }], ['get_full_state', {}]]);
    const said = await page.locator('.messages-panel .entry .message').allTextContents();
    expect(said[0]).toMatch(/^Second video: out point 00:01\.000 stored for the next fire; the program is past it, at 00:0[34]\.\d{3}\. The clip on air plays on\.$/);
    expect(said[1]).toBe('Second video: in point 00:03.800 stored for the next fire. The clip on air plays on.');

    // typed into the search field, the keys are text
    await clear(page);
    await page.locator('.search').focus();
    await page.keyboard.type('io');
    await page.waitForTimeout(100);
    expect(await marks(page)).toEqual([]);
    await context.close();
  });

  it('a running audio clip is never live: no badge, no end moved, no thumbnail', async () => {
    const { page, context } = await open();
    await fireAndPreview(page, 'a');
    expect(await page.locator('.ndi-badge').count()).toBe(0);
    expect(await page.locator('.marker-hint').textContent()).not.toContain('T: thumbnail');
    await clear(page);
    await page.keyboard.press('t');
    await page.keyboard.press('o');
    await page.waitForFunction(() => window.__fake.names().includes('get_full_state'));
    expect((await marks(page)).map(([c]) => c)).toEqual(['set_out_marker', 'get_full_state']);
    await context.close();
  });

  it('sends the second out point only after the first pair has answered', async () => {
    const { page, context } = await open();
    await fireAndPreview(page, 'w');
    await emit(page, 'api-play', { id: 'w' });
    await auditionAt(page, 3.8);
    await clear(page);
    await page.evaluate(() => window.__fake.hold('set_out_marker'));
    await page.keyboard.press('o');
    await page.keyboard.press('o');
    await page.waitForTimeout(100);
    expect((await marks(page)).map(([c]) => c)).toEqual(['set_out_marker']);
    await page.evaluate(() => window.__fake.hold('set_ndi_end'));
    await page.evaluate(() => window.__fake.release('set_out_marker', null));
    await page.waitForFunction(() => window.__fake.names().includes('set_ndi_end'));
    await page.waitForTimeout(50);
    expect((await marks(page)).map(([c]) => c)).toEqual(['set_out_marker', 'set_ndi_end']);
    await page.evaluate(() => window.__fake.release('set_ndi_end', null));
    await page.waitForFunction(() => window.__fake.names().filter((n) => n === 'set_out_marker').length === 2);
    expect((await marks(page)).map(([c]) => c)).toEqual(['set_out_marker', 'set_ndi_end', 'get_full_state', 'set_out_marker']);
    await context.close();
  });

  it('drags the handles no closer than one frame, steps by arrows, and Space toggles once after a click on play', async () => {
    const { page, context } = await open();
    await previewOf(page, 'v');
    // Autoplay counts as paused until it starts: wait for the audition to have played to its out point.
    await page.waitForFunction(() => {
      const v = document.querySelector('.preview video');
      return v.played.length > 0 && v.paused;
    }, null, { timeout: 20000 });
    const trackBox = await page.locator('.seek-track').boundingBox();
    const drag = async (sel, toX) => {
      const h = await page.locator(sel).boundingBox();
      await page.mouse.move(h.x + h.width / 2, h.y + h.height / 2);
      await page.mouse.down();
      await page.mouse.move((h.x + toX) / 2, h.y + h.height / 2);
      await page.mouse.move(toX, h.y + h.height / 2);
      await page.mouse.up();
    };
    await clear(page);
    await drag('.marker.in', trackBox.x + trackBox.width - 2);
    await page.waitForFunction(() => window.__fake.names().includes('set_in_marker'));
    const stored = (await marks(page)).find(([c]) => c === 'set_in_marker')[1];
    near(stored.secs, 2.46, 0.001);
    near(await mediaTime(page), 2.46);
    expect(await marks(page)).not.toContainEqual(expect.arrayContaining(['set_ndi_end']));
    await clear(page);
    await drag('.marker.out', trackBox.x + 2);
    await page.waitForFunction(() => window.__fake.names().includes('set_out_marker'));
    near((await marks(page)).find(([c]) => c === 'set_out_marker')[1].secs, 2.5, 0.001);
    near(await mediaTime(page), 2.46); // the out drag leaves the audition where it was

    await page.keyboard.press('c');
    const before = await mediaTime(page);
    await page.keyboard.press('ArrowRight');
    near(await mediaTime(page), before + 0.04, 0.005);
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    near(await mediaTime(page), before - 0.04, 0.005);

    await page.locator('.play-btn').click();
    await page.waitForFunction(() => !document.querySelector('.preview video').paused);
    expect(await page.evaluate(() => (document.activeElement.closest('.preview') ? document.activeElement.className : 'outside'))).toBe('outside');
    await page.keyboard.press(' ');
    await page.waitForTimeout(150);
    expect(await video(page).evaluate((v) => v.paused)).toBe(true);
    await page.keyboard.press(' ');
    await page.waitForFunction(() => !document.querySelector('.preview video').paused);
    // Where each key seeks to, taken when the seek starts: the clip plays on meanwhile.
    near(await seekOnKey(page, 'ArrowLeft'), 0, 0.1); // 10 s back, clamped to the start
    near(await seekOnKey(page, 'ArrowRight'), 4, 0.1); // 10 s on, clamped to the end
    await context.close();
  });

  it('zooms the waveform about the pointer and never below 1', async () => {
    const { page, context } = await open();
    await previewOf(page, 'a');
    const wave = page.locator('.audio-wave');
    const box = await wave.boundingBox();
    const x = box.x + box.width * 0.3;
    await page.mouse.move(x, box.y + box.height / 2);
    const underPointer = () =>
      page.locator('.preview').evaluate((el) => Number(el.dataset.waveStart) + 0.3 * Number(el.dataset.waveCount));
    const before = await underPointer();
    for (let i = 0; i < 4; i++) await page.mouse.wheel(0, -100);
    await page.waitForFunction(() => Math.abs(Number(document.querySelector('.preview').dataset.zoom) - 2.441) < 0.01);
    expect(Math.abs((await underPointer()) - before)).toBeLessThanOrEqual(1);
    await screenshot(page, 'preview-audio-zoomed');
    for (let i = 0; i < 8; i++) await page.mouse.wheel(0, 100);
    await page.waitForFunction(() => document.querySelector('.preview').dataset.zoom === '1');

    // a click on the waveform seeks and never toggles play
    await video(page).evaluate((v) => v.pause());
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    near(await mediaTime(page), 1.5, 0.05);
    expect(await video(page).evaluate((v) => v.paused)).toBe(true);
    await context.close();
  });

  it('grabs a thumbnail on "t"; the filmstrip marks the shown and live clips, and a pick stays', async () => {
    const { page, context } = await open();
    await fireAndPreview(page, 'w');
    expect(await page.locator('.film-card.film-active').getAttribute('data-media-id')).toBe('w');
    expect(await page.locator('.film-card.film-ndi').getAttribute('data-media-id')).toBe('w');
    await clear(page);
    await page.keyboard.press('t');
    await page.waitForFunction(() => window.__fake.names().includes('generate_thumbnail_at'));
    const [, args] = (await marks(page)).find(([c]) => c === 'generate_thumbnail_at');
    expect(args.id).toBe('w');
    expect(typeof args.secs).toBe('number');

    await page.locator('.filmstrip [data-media-id="v"]').click();
    expect(await page.locator('.film-card.film-active').getAttribute('data-media-id')).toBe('v');
    expect(await page.locator('.ndi-badge').count()).toBe(0);
    const state = library(files.port);
    state.media.find((m) => m.id === 'w').name = 'Renamed live';
    await page.evaluate((s) => window.__fake.answer('get_full_state', s), state);
    await emit(page, 'media-updated', 'w');
    await page.locator('.filmstrip [title="Renamed live"]').waitFor();
    expect(await page.locator('.preview .title').textContent()).toBe('Test video');
    await context.close();
  });

  it('without a file: the empty picture, "c" still clears, "t" is logged; a missing file leaves the duration unknown', async () => {
    const { page, context, logs } = await open();
    await page.evaluate(() => window.__fake.fail('generate_thumbnail_at', 'no local file'));
    await page.getByRole('button', { name: 'Manage Clip' }).click();
    await page.locator('.filmstrip [data-media-id="n"]').click();
    await page.getByText('Select a clip to preview').waitFor();
    await clear(page);
    for (const k of ['i', 'o', 'c', 't']) await page.keyboard.press(k);
    await page.waitForFunction(() => window.__fake.names().includes('generate_thumbnail_at'));
    await page.waitForTimeout(50);
    expect((await marks(page)).map(([c]) => c)).toEqual(['clear_markers', 'get_full_state', 'generate_thumbnail_at']);
    expect(logs.some((l) => l.includes('no local file'))).toBe(true);

    await page.locator('.filmstrip [data-media-id="g"]').click();
    await page.waitForFunction(() => files.requests, null).catch(() => {});
    await page.waitForTimeout(300);
    expect(await page.locator('.preview .time.duration').textContent()).toBe('00:00.000');
    const track = await page.locator('.seek-track').boundingBox();
    await page.mouse.click(track.x + track.width / 2, track.y + 2);
    expect(await page.locator('.preview .time.current').textContent()).toBe('00:00.000');
    await context.close();
  });
});

describe('player view', () => {
  async function viewOf(page, id, position, state = 'paused') {
    await page.evaluate(([p, s]) => window.__fake.answer('get_playback_position', p).answer('get_playback_state', s), [position, state]);
    if (id) {
      await page.locator(`[data-media-id="${id}"] .thumb`).click();
      await page.locator(`[data-media-id="${id}"] .card.active`).waitFor();
    }
    await page.keyboard.press('v');
    await page.locator('.view').waitFor();
    const at = `${String(Math.floor(position / 60)).padStart(2, '0')}:${String(Math.floor(position % 60)).padStart(2, '0')}`;
    await page.waitForFunction(([s, t]) => document.querySelector('.view .state')?.textContent === s && document.querySelector('.view .time')?.textContent === t, [state, at]);
    await clear(page);
  }

  it('draws the lines, seeks by click and arrows, pauses by Space once', async () => {
    const { page, context } = await open();
    await viewOf(page, 'L', 60);
    expect(await page.locator('.view .title').textContent()).toBe('Long live clip');
    expect(await page.locator('.view .state').evaluate((el) => el.innerText)).toBe('PAUSED');
    expect(await page.locator('.marker.in').evaluate((el) => el.style.left)).toBe('25%');
    expect(await page.locator('.marker.out').evaluate((el) => el.style.left)).toBe('75%');
    expect(await page.locator('.view .time').allTextContents()).toEqual(['01:00', '02:00']);
    await screenshot(page, 'player-view-live-clip');

    const track = await page.locator('.progress-track').boundingBox();
    await page.mouse.click(track.x + track.width * 0.75, track.y + track.height / 2);
    await page.waitForFunction(() => window.__fake.names().includes('seek_media'));
    near((await calls(page)).find(([c]) => c === 'seek_media')[1].secs, 90, 0.5);

    await page.evaluate(() => {
      window.__prevented = [];
      window.addEventListener('keydown', (e) => e.key === ' ' && window.__prevented.push(e.defaultPrevented));
    });
    await clear(page);
    await page.keyboard.press(' ');
    await page.locator('.view .play').click();
    await page.keyboard.press(' ');
    await page.waitForFunction(() => window.__fake.callsOf('pause_media').length >= 3);
    await page.waitForTimeout(100);
    expect((await calls(page)).filter(([c]) => c === 'pause_media')).toHaveLength(3);
    expect(await page.evaluate(() => window.__prevented)).toEqual([true, true]);

    for (const [pos, key, want] of [[4, 'ArrowLeft', 0], [115, 'ArrowRight', 125]]) {
      // The key seeks from the position the view has heard: a poll answered after the change.
      await page.evaluate((p) => {
        window.__fake.answer('get_playback_position', p);
        window.__fake.calls = [];
      }, pos);
      await page.waitForFunction(() => window.__fake.names().includes('get_playback_position'));
      await clear(page);
      await page.keyboard.press(key);
      await page.waitForFunction(() => window.__fake.names().includes('seek_media'));
      expect((await calls(page)).find(([c]) => c === 'seek_media')[1]).toEqual({ secs: want });
    }

    await clear(page);
    await page.keyboard.press('t');
    await page.waitForFunction(() => window.__fake.names().includes('take_screenshot'));
    expect((await calls(page)).find(([c]) => c === 'take_screenshot')[1]).toEqual({ id: 'L' });
    expect(await page.locator('.view .title').textContent()).toBe('Long live clip');

    await page.locator('button[title="Media Bay (M)"]').click();
    await page.locator('.tab').first().waitFor();
    await context.close();
  });

  it('an in point of 0 draws no in line; without a live clip nothing is named and "i" sends a null id', async () => {
    let c = await open();
    await viewOf(c.page, 'z', 10);
    expect(await c.page.locator('.marker.in').count()).toBe(0);
    expect(await c.page.locator('.marker.out').count()).toBe(1);
    await c.context.close();

    c = await open();
    const { page } = c;
    await viewOf(page, null, 10, 'stopped');
    expect(await page.locator('.view .title').textContent()).toBe('');
    expect(await page.locator('.view .time.duration').textContent()).toBe('--:--');
    expect(await page.locator('.view .marker').count()).toBe(0);
    expect(await page.locator('.progress-fill').count()).toBe(0);
    const track = await page.locator('.progress-track').boundingBox();
    await page.mouse.click(track.x + track.width / 2, track.y + 3);
    await page.keyboard.press('i');
    await page.waitForFunction(() => window.__fake.names().includes('set_in_marker'));
    expect((await calls(page)).filter(([n]) => n !== 'get_playback_position' && n !== 'get_playback_state')).toEqual([['set_in_marker', { id: null, secs: 10 }]]);
    await c.context.close();
  });
});
