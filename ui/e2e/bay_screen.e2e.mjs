// The bay screen in the shipped console: tabs, toolbar, grid, menus, dialogs, drops,
// badges and overlays, with real pointer, keys, layout and timers against the fake shell.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { barePanelPoints, PANEL_PAGE } from './panel_points.mjs';
import { calls, emit, launchBrowser, openConsole, screenshot, serveConsole, serveFiles } from './harness.mjs';

let browser;
let site;
let files;
let filesRoot;

beforeAll(async () => {
  filesRoot = mkdtempSync(join(tmpdir(), 'vorn-ui-bayscreen-'));
  for (const [name, src] of [['t1.jpg', 'testsrc'], ['t2.jpg', 'smptebars'], ['t3.jpg', 'rgbtestsrc']]) {
    const r = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `${src}=size=320x180`, '-frames:v', '1', join(filesRoot, name)]);
    if (r.status !== 0) throw new Error(`ffmpeg: ${r.stderr}`);
  }
  [browser, site, files] = await Promise.all([launchBrowser(), serveConsole(), serveFiles(filesRoot)]);
});

afterAll(async () => {
  await Promise.all([browser?.close(), site?.close(), files?.close()]);
  rmSync(filesRoot, { recursive: true, force: true });
});

/** Two scenes of mixed kinds and an empty third; 40 cards in the first so the grid scrolls. */
function library(port) {
  const base = { kind: 'local_video', source: '', local_path: '/m/x.mp4', proxy_path: null, thumbnail_path: null, thumbnail_version: 0, duration_secs: 60,
    width: 1920, height: 1080, fps_num: 25, fps_den: 1, in_marker_secs: null, out_marker_secs: null, tags: [], download_progress: null,
    proxying: false, waveform_peaks: null, available: true, volume_scale: 1, loop_mode: false, stale: false };
  const media = [
    { ...base, id: 'v', name: 'Opener Video', thumbnail_path: '/t1.jpg', tags: ['news', 'live'], source: 'https://example.invalid/o', fps_num: 30000, fps_den: 1001, duration_secs: 125.9 },
    { ...base, id: 'a1', name: 'Bed audio', kind: 'local_audio', thumbnail_path: '/t2.jpg', tags: ['music'], width: 0, height: 0, fps_num: null },
    { ...base, id: 'a2', name: 'Sting audio', kind: 'local_audio', tags: ['music', 'news'], width: 0, height: 0, fps_num: null },
    { ...base, id: 'y', name: 'Tube link', kind: 'you_tube', thumbnail_path: '/t3.jpg', proxy_path: '/p/y_proxy.mp4' },
    { ...base, id: 'r', name: 'Remote not fetched', kind: 'remote_video', local_path: null },
  ];
  for (let i = 5; i < 40; i++) media.push({ ...base, id: `c${i}`, name: `Clip ${i}` });
  const scenes = [
    { id: 's1', name: 'Main', media_ids: media.map((m) => m.id), grid_cols: 8, grid_rows: 4 },
    { id: 's2', name: 'One', media_ids: ['v'], grid_cols: 6, grid_rows: 3 },
    { id: 's3', name: 'Scene 4', media_ids: [], grid_cols: 8, grid_rows: 4 },
  ];
  return { media, scenes, active_scene_id: 's1', api_port: port };
}

function backEnd(fake, arg) {
  fake
    .answer('get_full_state', arg.state)
    .answer('get_all_tags', ['news', 'live', 'music', 'Sports'])
    .answer('list_pending_clients', [])
    .answer('preflight_check', [])
    .answer('get_output_status', { shm_available: true, kvq_video_receivers: 2, kvq_audio_receivers: 0, kvq_shm_receivers: 0, ndi_available: false, shm_latency_ms: null, udp_latency_ms: 12 });
  for (const cmd of ['play_to_ndi', 'pause_ndi', 'stop_video', 'stop_audio', 'stop_mix_clip', 'webhook_fire', 'set_scene_grid', 'reorder_media_in_scene',
    'remove_media_from_scene', 'write_clipboard', 'add_local_media', 'add_remote_media', 'set_active_scene', 'remove_scene', 'rename_scene', 'reorder_scenes',
    'add_scene', 'retry_download', 'regenerate_proxy', 'rename_media']) fake.answer(cmd, null);
  fake.fail('regenerate_thumbnail', 'media not found');
  if (arg.ndi) fake.answer('get_settings', { ndi_enabled: arg.ndi.enabled }).answer('get_stream_info', { ndi_lib_path: arg.ndi.runtime });
}

async function open({ state, clock = false, edit, ndi, viewport } = {}) {
  const lib = state ?? library(files.port);
  if (edit) edit(lib);
  const c = await openConsole(browser.browser, site.url, { script: backEnd, arg: { state: lib, ndi }, clock, viewport });
  c.page.setDefaultTimeout(5000);
  c.logs = [];
  c.page.on('console', (m) => c.logs.push(m.text()));
  await c.page.waitForFunction(() => window.__fake.listenerCount('url-dropped') === 1 && window.__fake.names().includes('preflight_check'));
  if (clock) {
    const now = await c.page.evaluate(() => Date.now());
    await c.page.clock.pauseAt(now + 1000);
  }
  await c.page.locator('.tab').first().waitFor();
  await clear(c.page);
  return c;
}

const clear = (page) => page.evaluate(() => (window.__fake.calls = []));
const names = async (page) => (await calls(page)).map(([c]) => c);
const withoutPolls = async (page) => (await calls(page)).filter(([c]) => c !== 'get_output_status' && c !== 'list_pending_clients');
const setState = (page, state) => page.evaluate((s) => window.__fake.answer('get_full_state', s), state);
const label = (page, id) => page.locator(`[data-media-id="${id}"] .label`);
const ids = (page) => page.locator('.grid [data-media-id]:not(.hidden)').evaluateAll((els) => els.map((e) => e.dataset.mediaId));
const tab = (page, name) => page.locator('.tab', { hasText: name });
const settle = (page) => page.waitForTimeout(80);

async function dragLabel(page, fromId, to) {
  const a = await label(page, fromId).boundingBox();
  const [x0, y0] = [a.x + 30, a.y + a.height / 2];
  await page.mouse.move(x0, y0);
  await page.mouse.down();
  const steps = 8;
  for (let i = 1; i <= steps; i++) await page.mouse.move(x0 + ((to.x - x0) * i) / steps, y0 + ((to.y - y0) * i) / steps);
}

describe('grid', () => {
  it('reorders by dragging a label, ignores short drags, autoscrolls, and is off while a search is set', async () => {
    const { page, context, errors } = await open();
    const c2 = await label(page, 'a2').boundingBox();
    await dragLabel(page, 'v', { x: c2.x + 30, y: c2.y + c2.height / 2 });
    await page.locator('[data-media-id="a2"].target').waitFor();
    await page.mouse.up();
    await page.waitForFunction(() => window.__fake.names().includes('get_full_state'));
    const order = (await withoutPolls(page)).map(([c, a]) => (c === 'reorder_media_in_scene' ? [c, a.sceneId, a.mediaIds.slice(0, 5)] : c));
    expect(order.slice(0, 2)).toEqual([['reorder_media_in_scene', 's1', ['a1', 'a2', 'v', 'y', 'r']], 'get_full_state']);

    await clear(page);
    const b = await label(page, 'y').boundingBox();
    await page.mouse.move(b.x + 30, b.y + 10);
    await page.mouse.down();
    await page.mouse.move(b.x + 35, b.y + 15);
    await page.mouse.up();
    await settle(page);
    expect(await withoutPolls(page)).toEqual([]);

    // held at the grid's bottom edge, the drag scrolls the grid
    const grid = page.locator('.grid');
    const g = await grid.boundingBox();
    await dragLabel(page, 'y', { x: g.x + 200, y: g.y + g.height - 4 });
    await page.waitForFunction(() => document.querySelector('.grid').scrollTop > 100);
    await page.mouse.move(g.x + 200, g.y + g.height / 2);
    const top = await grid.evaluate((el) => el.scrollTop);
    await page.waitForTimeout(100);
    expect(await grid.evaluate((el) => el.scrollTop)).toBe(top); // stops away from the edge
    await page.mouse.up();

    // The grid keeps what the autoscroll left, more on a slow machine: each drag below
    // starts from the top, so that both cards lie in sight wherever the grid stood.
    const fromTheTop = () => page.locator('.grid').evaluate((el) => (el.scrollTop = 0));
    const labelIn = (grid, id) => page.locator(`${grid} [data-media-id="${id}"] .label`);
    await page.locator('.search').fill('clip');
    expect(await page.locator('.grid.filtered').count()).toBe(1);
    await fromTheTop();
    await clear(page);
    const c6 = await labelIn('.grid.filtered', 'c6').boundingBox();
    await dragLabel(page, 'c5', { x: c6.x + 30, y: c6.y + 10 });
    await page.mouse.up();
    await settle(page);
    expect(await names(page)).not.toContain('reorder_media_in_scene');
    await page.locator('.search').fill('');
    expect(await page.locator('.grid.filtered').count()).toBe(0);
    // the uncovered grid names its cards a frame after it is shown; until then the id is
    // only on the hidden grid on its way out
    await page.locator('.grid:not(.filtered) [data-media-id="c5"]').waitFor();
    await fromTheTop();
    const shown = await labelIn('.grid', 'c6').boundingBox();
    await dragLabel(page, 'c5', { x: shown.x + 30, y: shown.y + 10 });
    await page.locator('.grid [data-media-id="c6"].target').waitFor();
    await page.mouse.up();
    await page.waitForFunction(() => window.__fake.names().includes('reorder_media_in_scene'));
    expect(errors).toEqual([]);
    await context.close();
  });

  it('applies the column presets by index and marks the matching one', async () => {
    const { page, context } = await open();
    const sel = page.locator('select.columns');
    expect(await sel.evaluate((el) => [...el.options].filter((o) => !o.hidden).map((o) => o.textContent))).toEqual(['8', '6', '4', '4']);
    expect(await sel.inputValue()).toBe('0');
    const state = library(files.port);
    state.scenes[0].grid_cols = 4;
    state.scenes[0].grid_rows = 2;
    await setState(page, state);
    await sel.selectOption('3');
    await page.waitForFunction(() => window.__fake.names().includes('get_full_state'));
    expect((await calls(page)).find(([c]) => c === 'set_scene_grid')[1]).toEqual({ sceneId: 's1', cols: 4, rows: 2 });
    await page.waitForFunction(() => getComputedStyle(document.querySelector('.grid')).gridTemplateColumns.split(' ').length === 4);
    expect(await sel.inputValue()).toBe('3');

    await clear(page);
    state.scenes[0].grid_rows = 3;
    await setState(page, state);
    await sel.selectOption('2');
    await page.waitForFunction(() => window.__fake.names().includes('get_full_state'));
    expect((await calls(page)).find(([c]) => c === 'set_scene_grid')[1]).toEqual({ sceneId: 's1', cols: 4, rows: 3 });
    expect(await sel.inputValue()).toBe('2');

    state.scenes[0].grid_cols = 5;
    state.scenes[0].grid_rows = 5;
    await setState(page, state);
    await emit(page, 'media-updated', '');
    await page.waitForFunction(() => document.querySelector('select.columns').value === '');
    await context.close();
  });

  it('filters by name and tag, and shows the empty-filter and empty-scene texts', async () => {
    const { page, context } = await open();
    const all = await ids(page);
    const seen = () => page.locator('.grid .card:visible').count();
    await page.locator('.search').fill('AUDIO');
    expect(await ids(page)).toEqual(['a1', 'a2']);
    // the cards the filter hides stay out of sight
    expect(await seen()).toBe(2);
    const tags = page.locator('.tag-input');
    await tags.fill('news');
    await tags.press('Enter');
    expect(await ids(page)).toEqual(['a2']);
    await page.locator('.search').fill('zzz');
    await page.getByText('No items match the current filter.').waitFor();
    await screenshot(page, 'bay-filtered-no-match');
    await page.locator('.search').fill('');
    await tags.press('Backspace');
    // every card back, in the scene's order, each seen once (named a frame after it shows)
    expect(all).toHaveLength(40);
    await expect.poll(() => ids(page)).toEqual(all);
    expect(await seen()).toBe(40);

    await tab(page, 'Scene 4').click();
    await page.getByText('This scene is empty').waitFor();
    expect(await page.locator('.scene-help img').getAttribute('alt')).toBe('VORN Ziru');
    expect(await page.locator('.scene-help li').count()).toBe(6);
    expect(await page.locator('.scene-help').evaluate((el) => getComputedStyle(el).pointerEvents)).toBe('none');
    await screenshot(page, 'bay-empty-scene');
    await context.close();
  });

  it('gives the pointer and the focus only to the cards a filter shows, and all of them back when it clears', async () => {
    const { page, context, errors } = await open();
    const first = await page.locator('.cell').first().boundingBox();
    const at = [first.x + first.width / 2, first.y + first.height / 3];
    const cardAt = () => page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('[data-media-id]')?.dataset.mediaId ?? null, at);
    /** The cards Tab reaches from the tag field, each once. */
    async function tabbedCards() {
      await page.locator('.tag-input').focus();
      const seen = [];
      for (let i = 0; i < 12; i++) {
        await page.keyboard.press('Tab');
        const id = await page.evaluate(() => document.activeElement?.closest('.card')?.parentElement?.dataset.mediaId ?? (document.activeElement?.closest('.card') ? '?' : null));
        if (id !== null && !seen.includes(id)) seen.push(id);
      }
      return seen;
    }
    expect(await cardAt()).toBe('v');
    await page.locator('.search').fill('AUDIO');
    expect(await cardAt()).toBe('a1');
    expect(await tabbedCards()).toEqual(['a1', 'a2']);
    await page.locator('.search').fill('');
    // the uncovered grid names its cards a frame after it is shown; no id is ever on two
    const named = () => page.evaluate(() => [...document.querySelectorAll('[data-media-id]')].map((el) => el.dataset.mediaId));
    // one reading: two would each see a different frame of the hand-over
    const once = await named();
    expect(new Set(once).size).toBe(once.length);
    await expect.poll(cardAt).toBe('v');
    expect((await named()).slice(0, 3)).toEqual(['v', 'a1', 'a2']);
    expect((await tabbedCards()).slice(0, 3)).toEqual(['v', 'a1', 'a2']);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('draws a large scene near its view only, over the scroll range of all its cards, and keeps a dragged or renamed card scrolled away', async () => {
    const { page, context, errors } = await open({
      edit: (lib) => {
        for (let i = 40; i < 400; i++) lib.media.push({ ...lib.media[5], id: `c${i}`, name: `Clip ${i}` });
        lib.scenes[0].media_ids = lib.media.map((m) => m.id);
      },
    });
    const grid = page.locator('.grid');
    const scrollTo = (top) => grid.evaluate((el, t) => (el.scrollTop = t), top);
    expect((await ids(page)).length).toBeLessThan(100);
    expect(await page.locator('.cell').first().getAttribute('aria-setsize')).toBe('400');
    // at the bottom, the scene's last card closes the last row
    await scrollTo(1e6);
    const last = page.locator('[data-media-id="c399"]');
    await last.waitFor();
    const [g, c] = [await grid.boundingBox(), await last.boundingBox()];
    expect(g.y + g.height - (c.y + c.height)).toBeGreaterThanOrEqual(0);
    expect(g.y + g.height - (c.y + c.height)).toBeLessThan(12);
    expect(c.x + c.width).toBeGreaterThan(g.x + g.width - 30);
    expect(await page.locator('[data-media-id="v"]').count()).toBe(0);

    // a drag from the first card autoscrolls far away and drops on a card down there
    await scrollTo(0);
    await dragLabel(page, 'v', { x: g.x + 200, y: g.y + g.height - 4 });
    await page.waitForFunction(() => document.querySelector('.grid').scrollTop > 1200, null, { timeout: 15000 });
    await page.mouse.move(g.x + 300, g.y + g.height / 2);
    const target = await page.locator('.cell.target').getAttribute('data-media-id');
    expect(await page.locator('[data-media-id="v"].dragged').count()).toBe(1);
    await clear(page);
    await page.mouse.up();
    await page.waitForFunction(() => window.__fake.names().includes('reorder_media_in_scene'));
    const [, { mediaIds }] = (await calls(page)).find(([name]) => name === 'reorder_media_in_scene');
    expect(mediaIds).toHaveLength(400);
    expect(Math.abs(mediaIds.indexOf('v') - mediaIds.indexOf(target))).toBe(1);

    // a rename keeps its field and its focus while the grid scrolls it out of the page
    await scrollTo(0);
    await page.locator('[data-media-id="c5"] .label-name').dblclick();
    const field = page.locator('[data-media-id="c5"] .name-input');
    await field.fill('Kept while away');
    await scrollTo(4000);
    await page.locator('[data-media-id="c200"]').waitFor();
    expect(await field.inputValue()).toBe('Kept while away');
    expect(await page.evaluate(() => document.activeElement?.classList.contains('name-input'))).toBe(true);
    await scrollTo(0);
    await clear(page);
    await field.press('Enter');
    await page.waitForFunction(() => window.__fake.names().includes('rename_media'));
    expect((await calls(page)).find(([name]) => name === 'rename_media')).toEqual(['rename_media', { id: 'c5', name: 'Kept while away' }]);
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe('context menu and info dialog', () => {
  const openMenuAt = (page, id, x, y) =>
    page.locator(`[data-media-id="${id}"] .card`).evaluate((el, [cx, cy]) => el.dispatchEvent(new MouseEvent('contextmenu', { clientX: cx, clientY: cy, bubbles: true, cancelable: true })), [x, y]);

  it('stays inside the window at its corner, copies the api address and logs a failing action', async () => {
    const { page, context, logs } = await open();
    const { width: W, height: H } = page.viewportSize();
    await openMenuAt(page, 'y', W - 5, H - 5);
    const box = await page.locator('.clip-menu').boundingBox();
    expect(Math.round(box.x + box.width)).toBe(W - 6);
    expect(Math.round(box.y + box.height)).toBe(H - 6);
    expect(await page.locator('.clip-menu .entry').allTextContents()).toEqual(['Regenerate Thumbnail', 'Regenerate Proxy', 'Re-download', 'Info', 'Copy API URI', 'Rename', 'Remove from Scene']);
    expect(await page.locator('.clip-menu .entry [data-icon]').evaluateAll((els) => els.map((el) => el.dataset.icon))).toEqual(['picture', 'gear', 'download', 'info', 'copy', 'pencil', 'close']);
    await screenshot(page, 'bay-context-menu');
    await page.getByText('Copy API URI').click();
    expect(await page.locator('.clip-menu').count()).toBe(0);
    await page.waitForFunction(() => window.__fake.names().includes('write_clipboard'));
    expect((await calls(page)).find(([c]) => c === 'write_clipboard')[1]).toEqual({ text: `http://localhost:${files.port}/start/y` });

    await clear(page);
    await openMenuAt(page, 'r', 300, 300);
    expect(await page.locator('.clip-menu .entry').first().textContent()).toBe('Download');
    await page.mouse.click(5, 5); // the backdrop
    expect(await page.locator('.clip-menu').count()).toBe(0);

    await openMenuAt(page, 'v', 300, 300);
    await page.getByText('Regenerate Thumbnail').click();
    await page.waitForFunction(() => window.__fake.names().includes('regenerate_thumbnail'));
    await settle(page);
    expect(logs.some((l) => l.startsWith('[regen-thumb]') && l.includes('media not found'))).toBe(true);
    expect(await names(page)).not.toContain('get_full_state');
    await context.close();
  });

  it('removes the live video after stopping it, in order', async () => {
    const { page, context } = await open();
    await page.locator('[data-media-id="v"] .thumb').click();
    await page.locator('[data-media-id="v"] .card.active').waitFor();
    await page.waitForFunction(() => window.__fake.names().includes('webhook_fire'));
    await clear(page);
    await openMenuAt(page, 'v', 200, 200);
    await page.getByText('Remove from Scene').click();
    await page.waitForFunction(() => window.__fake.names().includes('get_full_state'));
    const seq = (await withoutPolls(page)).map(([c, a]) => (c === 'webhook_fire' ? `${c}:${a.event}:${a.clipId}` : c === 'remove_media_from_scene' ? `${c}:${a.sceneId}:${a.mediaId}` : c));
    expect(seq.slice(0, 4)).toEqual(['stop_video', 'webhook_fire:stop:v', 'remove_media_from_scene:s1:v', 'get_full_state']);
    await context.close();
  });

  it('shows the record in the dialog; Escape closes the menu first, then the dialog', async () => {
    const { page, context } = await open();
    await openMenuAt(page, 'v', 200, 200);
    await page.getByText('Info', { exact: true }).click();
    const dialog = page.locator('.info-box');
    await dialog.waitFor();
    expect(await dialog.locator('.line').allTextContents()).toEqual([
      'Kind: local_video',
      'Origin: https://example.invalid/o',
      'Duration: 2m 5s',
      'Original Resolution: 1920x1080 (fps: 29.97)',
      'Tags: news, live',
    ]);
    await screenshot(page, 'bay-info-dialog');
    await openMenuAt(page, 'a1', 400, 200);
    await page.keyboard.press('Escape');
    expect(await page.locator('.clip-menu').count()).toBe(0);
    expect(await dialog.count()).toBe(1);
    await page.keyboard.press('Escape');
    expect(await dialog.count()).toBe(0);

    await openMenuAt(page, 'a1', 200, 200);
    await page.getByText('Info', { exact: true }).click();
    expect(await dialog.locator('.line').allTextContents()).toEqual(['Kind: local_audio', 'Duration: 1m 0s', 'Tags: music']);
    await page.getByRole('button', { name: 'Close' }).click();
    expect(await dialog.count()).toBe(0);
    await context.close();
  });
});

describe('adding media', () => {
  it('adds dropped files in order with one refresh; a failure stops the drop', async () => {
    const { page, context } = await open();
    await emit(page, 'file-drop', { paths: ['/x/1.mp4', '/x/2.mp4', '/x/3.mp4'] });
    await page.waitForFunction(() => window.__fake.names().includes('get_all_tags'));
    const seq = (await withoutPolls(page)).map(([c, a]) => (c === 'add_local_media' ? a.path : c));
    expect(seq).toEqual(['/x/1.mp4', '/x/2.mp4', '/x/3.mp4', 'get_full_state', 'get_all_tags']);

    await clear(page);
    await page.evaluate(() => window.__fake.next('add_local_media', { value: null }, { error: 'no such file' }));
    await emit(page, 'file-drop', { paths: ['/x/1.mp4', '/x/2.mp4', '/x/3.mp4'] });
    await page.waitForTimeout(150);
    expect((await withoutPolls(page)).map(([c, a]) => (c === 'add_local_media' ? a.path : c))).toEqual(['/x/1.mp4', '/x/2.mp4']);
    await context.close();
  });

  it('adds a link dropped on the grid or refused as a navigation', async () => {
    const { page, context } = await open();
    await page.locator('.grid').evaluate((grid) => {
      const dt = new DataTransfer();
      dt.setData('text/uri-list', '#c\r\nhttps://a/\r\n');
      grid.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await emit(page, 'url-dropped', '  http://b/ ');
    await emit(page, 'url-dropped', 'ftp://c');
    await page.locator('.grid').evaluate((grid) => {
      const dt = new DataTransfer();
      dt.setData('text/plain', 'just words');
      grid.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await page.waitForTimeout(150);
    const adds = (await calls(page)).filter(([c]) => c === 'add_remote_media').map(([, a]) => a);
    expect(adds).toEqual([{ url: 'https://a/' }, { url: 'http://b/' }]);
    await context.close();
  });
});

describe('tooltips', () => {
  it('lie below the tab bar and the toolbar, over none of their controls', async () => {
    const { page, context } = await open();
    // No control of either bar leaves a tooltip to the desktop, which draws it under the pointer.
    expect(await page.locator('.tabs [title], .toolbar [title]').count()).toBe(0);
    const cases = [
      ['.tab', 'Double-click or right-click to rename'],
      ['.tab-close', 'Remove scene'],
      ['.add', 'New scene'],
      ['.panel-button.endpoints', 'Endpoints — trigger external gear on clip events'],
      ['.panel-button.info', 'Stream Info'],
      ['.panel-button.settings', 'Settings'],
      ['button.manage', 'Toggle Media Preview'],
      ['.stop-all', 'Stop all media'],
      ['button.messages', 'Operator messages and errors'],
      ['label.labelled[data-tip^="Instant"]', 'Instant mode: clips fire on press rather than release'],
    ];
    for (const [css, text] of cases) {
      await page.locator(css).first().hover();
      const tooltip = page.locator('.bar-tooltip');
      await tooltip.waitFor();
      expect(await tooltip.textContent()).toBe(text);
      const covered = await tooltip.evaluate((tip) => {
        const t = tip.getBoundingClientRect();
        const controls = document.querySelectorAll('.tabs .tab, .tabs button, .toolbar button, .toolbar input, .toolbar select, .toolbar label');
        return [...controls].filter((c) => {
          const r = c.getBoundingClientRect();
          return r.width > 0 && r.left < t.right && t.left < r.right && r.top < t.bottom && t.top < r.bottom;
        }).map((c) => c.className);
      });
      expect({ text, covered }).toEqual({ text, covered: [] });
      await page.mouse.move(640, 500);
      await tooltip.waitFor({ state: 'detached' });
    }
    await context.close();
  });
});

describe('overlay panels', () => {
  it.each([
    [1280, 800],
    [1920, 1080],
  ])('are opaque over the grid at %i x %i', async (width, height) => {
    const { page, context } = await open({ viewport: { width, height } });
    await page.locator('[data-media-id="v"] .thumb-img').waitFor();
    for (const [button, title] of [['.panel-button.settings', 'Settings'], ['.panel-button.info', 'Stream Info'], ['.panel-button.endpoints', 'Endpoints']]) {
      await page.locator(button).click();
      await page.locator(`.panel[aria-label="${title}"]`).waitFor();
      const points = await page.evaluate(barePanelPoints);
      const png = (await page.screenshot()).toString('base64');
      const wrong = await page.evaluate(
        async ([b64, pts, want]) => {
          const img = new Image();
          img.src = `data:image/png;base64,${b64}`;
          await img.decode();
          const ctx = Object.assign(document.createElement('canvas'), { width: img.width, height: img.height }).getContext('2d');
          ctx.drawImage(img, 0, 0);
          return pts.filter(([x, y]) => [...ctx.getImageData(x, y, 1, 1).data].slice(0, 3).some((c, i) => Math.abs(c - want[i]) > 3));
        },
        [png, points, PANEL_PAGE],
      );
      expect(points.length).toBeGreaterThan(50);
      expect({ title, wrong: wrong.slice(0, 5) }).toEqual({ title, wrong: [] });
      await page.locator(button).click();
    }
    await context.close();
  });
});

describe('status bar', () => {
  it('polls the output status from 2 s on, shows its badges and hides them on a failure', async () => {
    const { page, context } = await open({ clock: true });
    // show the bay afresh at a known moment
    await page.keyboard.press('v');
    await page.keyboard.press('m');
    await page.locator('.tab').first().waitFor();
    await clear(page);
    await page.clock.runFor(1990);
    expect(await names(page)).not.toContain('get_output_status');
    await page.clock.runFor(20);
    await page.locator('.badge[data-badge="UDP"]').waitFor();
    expect((await names(page)).filter((n) => n === 'get_output_status')).toHaveLength(1);
    expect(await page.locator('.badge').allTextContents()).toEqual(['SHM', 'UDP 12ms', 'NDI']);
    expect(await page.locator('.badge[data-badge="UDP"]').getAttribute('title')).toBe('UDP receivers: 2 · 12ms (RTT/2)');
    expect(await page.locator('.badge.lit').allTextContents()).toEqual(['UDP 12ms']);
    expect(await page.locator('.version').textContent()).toBe('v0.5.1');

    await page.evaluate(() => window.__fake.next('get_output_status', { error: 'down' }, { value: { shm_available: false, kvq_video_receivers: 0, kvq_audio_receivers: 0, kvq_shm_receivers: 0, ndi_available: true, shm_latency_ms: null, udp_latency_ms: null } }));
    await page.clock.runFor(2000);
    await page.locator('.badge').first().waitFor({ state: 'detached' });
    await page.clock.runFor(2000);
    await page.locator('.badge').first().waitFor();
    expect(await page.locator('.badge').allTextContents()).toEqual(['UDP', 'NDI']);
    // The status always calls NDI available; it is not lit for that.
    expect(await page.locator('.badge.lit').count()).toBe(0);
    await context.close();
  });

  it.each([
    [true, '/opt/ndi/libndi.so.6', true],
    [true, null, false],
    [false, '/opt/ndi/libndi.so.6', false],
  ])('lights NDI only while it is enabled and its runtime found (enabled %s, runtime %s)', async (enabled, runtime, lit) => {
    const { page, context } = await open({ clock: true, ndi: { enabled, runtime } });
    await page.clock.runFor(2100);
    await page.locator('.badge[data-badge="NDI"]').waitFor();
    expect(await page.locator('.badge[data-badge="NDI"]').evaluate((el) => el.classList.contains('lit'))).toBe(lit);
    await context.close();
  });
});

describe('scene tabs', () => {
  it('removes: nothing for the only scene, at once when empty, after the question otherwise', async () => {
    const single = library(files.port);
    single.scenes = single.scenes.slice(0, 1);
    let c = await open({ state: single });
    await c.page.locator('.tab-close').click();
    await settle(c.page);
    expect(await withoutPolls(c.page)).toEqual([]);
    expect(await c.page.locator('.question').count()).toBe(0);
    await c.context.close();

    c = await open();
    const { page } = c;
    await tab(page, 'Scene 4').locator('.tab-close').click();
    await page.waitForFunction(() => window.__fake.names().includes('get_full_state'));
    expect((await withoutPolls(page)).slice(0, 2)).toEqual([['remove_scene', { id: 's3' }], ['get_full_state', {}]]);

    await clear(page);
    await tab(page, 'One').locator('.tab-close').click();
    expect(await page.locator('.question p').textContent()).toBe('Remove One? It contains 1 item.');
    expect(await withoutPolls(page)).toEqual([]); // and the click selected nothing (the bay's status poll may fire meanwhile)
    await page.getByRole('button', { name: 'Cancel' }).click();
    expect(await page.locator('.question').count()).toBe(0);
    await tab(page, 'Main').locator('.tab-close').click();
    expect(await page.locator('.question p').textContent()).toBe('Remove Main? It contains 40 items.');
    await screenshot(page, 'bay-remove-question');
    await page.mouse.click(5, 5); // outside the box
    expect(await page.locator('.question').count()).toBe(0);
    await tab(page, 'One').locator('.tab-close').click();
    await page.getByRole('button', { name: 'Remove', exact: true }).click();
    await page.waitForFunction(() => window.__fake.names().includes('get_full_state'));
    expect((await withoutPolls(page)).slice(0, 2)).toEqual([['remove_scene', { id: 's2' }], ['get_full_state', {}]]);
    await c.context.close();
  });

  it('adds "Scene 4" with three scenes, even beside one so named, and makes the newest active', async () => {
    const { page, context } = await open();
    const more = library(files.port);
    more.scenes.push({ id: 's4', name: 'Scene 4', media_ids: [], grid_cols: 8, grid_rows: 4 });
    await setState(page, more);
    await page.locator('.add').click();
    await page.waitForFunction(() => window.__fake.names().filter((n) => n === 'get_all_tags').length === 2);
    expect((await withoutPolls(page)).map(([c, a]) => (c === 'add_scene' || c === 'set_active_scene' ? [c, a] : c))).toEqual([
      ['add_scene', { name: 'Scene 4' }],
      'get_full_state',
      'get_all_tags',
      ['set_active_scene', { id: 's4' }],
      'get_full_state',
      'get_all_tags',
    ]);
    await context.close();
  });

  it('selects at once without waiting for the back end; renames once on Enter, never on Escape or blanks', async () => {
    const { page, context } = await open();
    await page.evaluate(() => window.__fake.hold('set_active_scene'));
    await tab(page, 'One').click();
    await tab(page, 'One').and(page.locator('.active')).waitFor();
    expect(await page.evaluate(() => window.__fake.heldCount('set_active_scene'))).toBe(1);
    expect(await ids(page)).toEqual(['v']);

    const rename = page.locator('.tab input.rename');
    await tab(page, 'Main').dblclick();
    await rename.fill('Nope');
    await rename.press('Escape');
    expect(await rename.count()).toBe(0);
    await tab(page, 'Main').click({ button: 'right' });
    await rename.fill('   ');
    await rename.press('Enter');
    await tab(page, 'Main').dblclick();
    expect(await rename.evaluate((el) => [el.value, el.selectionStart, el.selectionEnd])).toEqual(['Main', 0, 4]);
    await rename.fill('  Studio ');
    await rename.press('Enter');
    await page.waitForFunction(() => window.__fake.names().includes('get_full_state'));
    await settle(page);
    expect((await calls(page)).filter(([c]) => c === 'rename_scene').map(([, a]) => a)).toEqual([{ id: 's1', name: 'Studio' }]);
    await context.close();
  });

  it('a 4 px tab move selects; a longer one reorders and selects nothing', async () => {
    const { page, context } = await open();
    const one = await tab(page, 'One').boundingBox();
    await page.mouse.move(one.x + 10, one.y + 10);
    await page.mouse.down();
    await page.mouse.move(one.x + 14, one.y + 10);
    await page.mouse.up();
    await tab(page, 'One').and(page.locator('.active')).waitFor();
    await clear(page);

    const main = await tab(page, 'Main').boundingBox();
    const last = await tab(page, 'Scene 4').boundingBox();
    await page.mouse.move(main.x + 10, main.y + 10);
    await page.mouse.down();
    for (let i = 1; i <= 6; i++) await page.mouse.move(main.x + 10 + ((last.x + 10 - main.x - 10) * i) / 6, main.y + 10);
    await tab(page, 'Scene 4').and(page.locator('.target')).waitFor();
    await page.mouse.up();
    await page.waitForFunction(() => window.__fake.names().includes('get_full_state'));
    expect((await withoutPolls(page)).slice(0, 2)).toEqual([['reorder_scenes', { sceneIds: ['s2', 's3', 's1'] }], ['get_full_state', {}]]);
    expect(await names(page)).not.toContain('set_active_scene');
    await context.close();
  });
});

describe('search bar', () => {
  it('adds chips, pops them with Backspace only from an empty field', async () => {
    const { page, context } = await open();
    const field = page.locator('.tag-input');
    expect(await field.getAttribute('placeholder')).toBe('Filter by tag...');
    await field.fill('  Foo ');
    await field.press('Enter');
    expect(await page.locator('.chip').allTextContents()).toEqual(['foo×']);
    expect(await field.getAttribute('placeholder')).toBe('');
    await field.fill('foo');
    await field.press('Enter');
    expect(await page.locator('.chip').count()).toBe(1);
    expect(await field.inputValue()).toBe('');
    await field.fill('ab');
    await field.press('Backspace');
    expect([await field.inputValue(), await page.locator('.chip').count()]).toEqual(['a', 1]);
    await field.press('Backspace');
    await field.press('Backspace');
    expect(await page.locator('.chip').count()).toBe(0);
    await context.close();
  });

  it('suggests from the typed text only, skips set tags, takes a pressed one, closes 150 ms after blur', async () => {
    const { page, context } = await open({ clock: true });
    const field = page.locator('.tag-input');
    const list = page.locator('.suggestions li');
    await field.focus();
    expect(await list.count()).toBe(0);
    await field.pressSequentially('s');
    expect(await list.allTextContents()).toEqual(['news', 'music', 'Sports']);
    await list.filter({ hasText: 'news' }).dispatchEvent('mousedown');
    expect(await page.locator('.chip').allTextContents()).toEqual(['news×']);
    await field.pressSequentially('s');
    expect(await list.allTextContents()).toEqual(['music', 'Sports']);
    await page.locator('.search').focus();
    await page.clock.runFor(140);
    expect(await list.count()).toBe(2);
    await page.clock.runFor(20);
    expect(await list.count()).toBe(0);
    await context.close();
  });
});

describe('manage clip and overlays', () => {
  it('opens the preview on the live video, else the earliest audio clip, and closes the settings', async () => {
    const { page, context } = await open();
    const manage = page.getByRole('button', { name: 'Manage Clip' });
    await page.locator('[data-media-id="a1"] .thumb').click();
    await page.locator('[data-media-id="a2"] .thumb').click();
    await page.locator('[data-media-id="a2"] .card.active').waitFor();
    await page.locator('.panel-button.settings').click();
    await page.locator('.settings-layer').waitFor();
    await manage.click();
    expect(await page.locator('.settings-layer').count()).toBe(0);
    expect(await page.locator('.preview-layer').textContent()).toContain('Bed audio');
    expect(await manage.getAttribute('data-tip')).toBe('Click to revert to Thumbnail Grid view');
    await manage.click();
    expect(await page.locator('.preview-layer').count()).toBe(0);

    await page.locator('[data-media-id="v"] .thumb').click();
    await page.locator('[data-media-id="v"] .card.active').waitFor();
    await manage.click();
    expect(await page.locator('.preview-layer').textContent()).toContain('Opener Video');
    await context.close();
  });

  it('stacks the panels under the message log and keeps the area around the log usable', async () => {
    const { page, context } = await open();
    await page.locator('.panel-button.info').click();
    await page.locator('.panel-button.settings').click();
    expect(await page.locator('.overlay').count()).toBe(1);
    await page.locator('.panel-button.settings').click();
    expect(await page.locator('.overlay').count()).toBe(0); // closing opens nothing

    await page.locator('.panel-button.info').click();
    await page.getByRole('button', { name: 'Manage Clip' }).click(); // the preview opens under the info panel
    expect(await page.locator('.overlay').count()).toBe(2);
    await page.getByRole('button', { name: 'Messages' }).click();
    const content = await page.locator('.content').boundingBox();
    const at = (fx, fy) =>
      page.evaluate(([x, y]) => {
        const el = document.elementFromPoint(x, y);
        return el?.closest('.messages-panel') ? 'log' : el?.closest('.overlay')?.className.match(/(\w+)-layer/)?.[1] ?? 'none';
      }, [content.x + content.width * fx, content.y + content.height * fy]);
    expect(await at(0.5, 0.5)).toBe('log');
    expect(await at(0.5, 0.95)).toBe('info');
    await screenshot(page, 'bay-overlays-with-log');
    // the info panel's close button lies outside the log box and still takes the click
    await page.locator('.info-layer .close').click();
    expect(await at(0.5, 0.95)).toBe('preview');
    await page.keyboard.press('Escape');

    // a settings field outside the log box takes clicks and keys
    await page.locator('.panel-button.settings').click();
    if ((await page.locator('.messages-panel').count()) === 0) await page.getByRole('button', { name: 'Messages' }).click();
    const field = page.locator('.settings-layer input.announce');
    const fb = await field.boundingBox();
    const lb = await page.locator('.messages-panel').boundingBox();
    const point = { x: 4, y: 3 };
    expect(fb.y + point.y < lb.y).toBe(true); // above the log box
    await field.click({ position: point }); // fails unless the field itself is hit there
    await page.keyboard.type('Typed');
    expect(await field.inputValue()).toBe('Typed');
    await context.close();
  });
});
