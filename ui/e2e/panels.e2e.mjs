// The settings, stream information and endpoints panels in the shipped console: real keys,
// focus and Escape, and the save timings on the page's own clock, against the fake shell
// answering in the back end's shapes.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { calls, launchBrowser, openConsole, screenshot, serveConsole } from './harness.mjs';

let browser;
let site;

beforeAll(async () => {
  [browser, site] = await Promise.all([launchBrowser(), serveConsole()]);
});
afterAll(async () => {
  await Promise.all([browser?.close(), site?.close()]);
});

const SETTINGS = {
  announce_name: 'Studio', download_path: '/media/dl', proxy_media_path: '', thumbnail_cache_path: '/cache/th', api_port: 7878,
  proxy_encoder: 'libx264', output_width: 1920, output_height: 1080, kvq_video_codec: 'h264', kvq_bitrate_kbps: 8000, kvq_gop_size: 30,
  kvq_fec_n: 4, ndi_enabled: false, warn_jobs_at_exit: true,
};
const STREAM = { video_codec: 'h264', detected_encoder: null, bitrate_kbps: 8000, gop_size: 30, fec_n: 8, fec_overhead_pct: 12, ndi_lib_path: null,
  ffmpeg_path: null, ffprobe_path: '/usr/bin/ffprobe', yt_dlp_path: null };

function backEnd(fake, arg) {
  fake
    .answer('get_full_state', { media: [], scenes: [{ id: 's1', name: 'Scene 1', media_ids: [], grid_cols: 8, grid_rows: 4 }], active_scene_id: 's1', api_port: 7878 })
    .answer('get_all_tags', [])
    .answer('list_pending_clients', [])
    .answer('preflight_check', [])
    .fail('get_output_status', 'off')
    .answer('get_settings', arg.settings)
    .answer('get_available_encoders', arg.encoders)
    .answer('get_available_kvq_codecs', arg.codecs)
    .answer('update_settings', null)
    .answer('scan_orphans', arg.scan)
    .answer('cleanup_orphans', { files_removed: 1, items_removed: 0 })
    .answer('get_stream_info', arg.stream)
    .answer('get_receivers', arg.receivers)
    .answer('get_endpoints', arg.endpoints)
    .answer('update_endpoints', null);
}

const defaults = {
  settings: SETTINGS,
  encoders: ['libx264', 'h264_vaapi'],
  codecs: ['raw', 'h264', 'h265'],
  scan: { scene_count: 1, pool_item_count: 3, items_in_scenes: 3, items_not_in_scenes: 0, orphan_proxy_count: 1, orphan_peak_count: 0, orphan_thumb_count: 0, orphan_download_count: 0 },
  stream: STREAM,
  receivers: [],
  endpoints: [],
};

async function open(over = {}, prepare) {
  const c = await openConsole(browser.browser, site.url, { script: backEnd, arg: { ...defaults, ...over }, clock: true });
  const { page } = c;
  page.setDefaultTimeout(5000);
  await page.waitForFunction(() => window.__fake.names().includes('preflight_check'));
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 1000);
  if (prepare) await page.evaluate(prepare);
  await page.evaluate(() => (window.__fake.calls = []));
  return c;
}

const of = async (page, cmd) => (await calls(page)).filter(([c]) => c === cmd).map(([, a]) => a);
const footer = (page) => page.locator('.panel footer');
const openSettings = async (page) => {
  await page.locator('.panel-button.settings').click();
  await page.locator('.panel[aria-label="Settings"]').waitFor();
};

describe('settings panel', () => {
  it('saves the whole record once, 600 ms after the last key, then shows Saved for 2 s', async () => {
    const { page, context } = await open();
    await openSettings(page);
    const name = page.locator('input.announce');
    await page.waitForFunction(() => document.querySelector('input.announce').value === 'Studio');
    await name.fill('');
    await page.clock.runFor(700);
    await page.evaluate(() => (window.__fake.calls = []));
    for (const ch of 'abc') {
      await name.press(ch);
      await page.clock.runFor(100);
    }
    await page.clock.runFor(490);
    expect(await of(page, 'update_settings')).toEqual([]);
    await page.clock.runFor(20);
    const [args] = await of(page, 'update_settings');
    expect(args).toEqual({ settings: { ...SETTINGS, announce_name: 'abc' } });
    await footer(page).getByText('Saved').waitFor();
    expect(await footer(page).locator('.saved').evaluate((el) => getComputedStyle(el).color)).toBe('rgb(78, 201, 160)');
    await screenshot(page, 'settings-panel');
    await page.clock.runFor(2100);
    expect(await footer(page).textContent()).toBe('');
    expect(await of(page, 'update_settings')).toHaveLength(1);
    await context.close();
  });

  it('shows a stored codec it lacks as raw and saves nothing until an edit; FEC goes as a number', async () => {
    const { page, context } = await open({ settings: { ...SETTINGS, kvq_video_codec: 'h265', proxy_encoder: 'h264_nvenc' }, codecs: ['raw', 'h264'] });
    await openSettings(page);
    await page.waitForFunction(() => document.querySelector('input.announce').value === 'Studio');
    expect(await page.locator('#codec option:checked').textContent()).toBe('RAW (NV12)');
    expect(await page.locator('#bitrate').count()).toBe(0);
    expect(await page.locator('#encoder option').allTextContents()).toEqual(['h264_nvenc', 'libx264', 'h264_vaapi']);
    expect(await page.locator('#encoder').inputValue()).toBe('h264_nvenc');
    await page.clock.runFor(2000);
    expect(await of(page, 'update_settings')).toEqual([]);
    await page.locator('#codec').selectOption('h264');
    await page.locator('#fec').selectOption({ label: 'Low — 12.5% overhead' });
    await page.clock.runFor(650);
    const sent = await of(page, 'update_settings');
    expect(sent).toHaveLength(1);
    expect(sent[0].settings).toMatchObject({ kvq_video_codec: 'h264', kvq_fec_n: 8, proxy_encoder: 'h264_nvenc' });
    await context.close();

    const c = await open({ encoders: [] });
    await openSettings(c.page);
    await c.page.waitForFunction(() => document.querySelector('#encoder')?.tagName === 'INPUT' && document.querySelector('#encoder').value === 'libx264');
    await c.context.close();
  });

  it('overwrites an edit made before the load; a close 100 ms after an edit still saves it, once', async () => {
    const { page, context } = await open({}, () => window.__fake.hold('get_settings'));
    await openSettings(page);
    await page.locator('input.announce').fill('early');
    // The newest: the bay asked for the settings when it was shown.
    await page.evaluate((s) => window.__fake.release('get_settings', s, 'newest'), SETTINGS);
    await page.waitForFunction(() => document.querySelector('input.announce').value === 'Studio');
    await page.clock.runFor(1000);
    expect(await of(page, 'update_settings')).toEqual([]);

    await page.locator('#port').fill('9000');
    await page.clock.runFor(100);
    await page.locator('#port').press('Escape');
    expect(await page.locator('.panel[aria-label="Settings"]').count()).toBe(0);
    await page.clock.runFor(1000);
    const sent = await of(page, 'update_settings');
    expect(sent.map((a) => a.settings.api_port)).toEqual([9000]);
    await context.close();
  });

  it('browses for a folder with the field text or null, and saves what comes back', async () => {
    const { page, context } = await open();
    await page.evaluate(() => window.__fake.next('pick_directory', { value: '/new/dl' }, { value: null }, { error: 'no portal' }));
    await openSettings(page);
    await page.waitForFunction(() => document.querySelector('#download_path').value === '/media/dl');
    const browse = page.getByTitle('Browse');
    await browse.nth(0).click();
    await page.waitForFunction(() => document.querySelector('#download_path').value === '/new/dl');
    await page.clock.runFor(590);
    expect(await of(page, 'update_settings')).toEqual([]);
    await page.clock.runFor(20);
    expect((await of(page, 'update_settings'))[0].settings.download_path).toBe('/new/dl');
    await browse.nth(1).click();
    await browse.nth(2).click();
    await page.clock.runFor(1000);
    expect(await of(page, 'pick_directory')).toEqual([{ current: '/media/dl' }, { current: null }, { current: '/cache/th' }]);
    expect(await of(page, 'update_settings')).toHaveLength(1);
    expect(await page.locator('#proxy_media_path').inputValue()).toBe('');
    await context.close();
  });

  it('holds an invalid number, names it, and saves once fixed; a held save keeps the next one waiting', async () => {
    const { page, context } = await open();
    await openSettings(page);
    await page.waitForFunction(() => document.querySelector('input.announce').value === 'Studio');
    for (const [sel, value, text] of [
      ['#port', '', 'Not saved: Port must be 1024–65535'],
      ['#port', '80', 'Not saved: Port must be 1024–65535'],
      ['#port', '70000', 'Not saved: Port must be 1024–65535'],
    ]) {
      await page.locator(sel).fill(value);
      await page.clock.runFor(700);
      expect(await footer(page).textContent()).toBe(text);
      expect(await page.locator(`${sel}.invalid`).count()).toBe(1);
    }
    await page.locator('#port').fill('7879');
    await page.locator('#width').fill('1921');
    await page.clock.runFor(700);
    expect(await footer(page).textContent()).toBe('Not saved: Width must be 320–7680 in steps of 2');
    expect(await of(page, 'update_settings')).toEqual([]);

    await page.evaluate(() => window.__fake.hold('update_settings'));
    await page.locator('#width').fill('1280');
    await page.clock.runFor(700);
    expect(await footer(page).textContent()).toBe('Saving…');
    await page.locator('#height').fill('720');
    await page.clock.runFor(700);
    await page.locator('input.announce').fill('Newest');
    await page.clock.runFor(700);
    expect(await of(page, 'update_settings')).toHaveLength(1);
    await page.evaluate(() => window.__fake.releaseError('update_settings', 'writing state.json'));
    await page.waitForFunction(() => window.__fake.names().filter((n) => n === 'update_settings').length === 2);
    const sent = await of(page, 'update_settings');
    expect(sent.map((a) => [a.settings.api_port, a.settings.output_width, a.settings.output_height, a.settings.announce_name])).toEqual([
      [7879, 1280, 1080, 'Studio'],
      [7879, 1280, 720, 'Newest'],
    ]);
    await page.evaluate(() => window.__fake.release('update_settings', null));
    await footer(page).getByText('Saved').waitFor();
    await context.close();
  });

  it('after a failed load saves nothing and says so', async () => {
    const { page, context } = await open({}, () => window.__fake.fail('get_available_encoders', 'encoders unavailable'));
    await openSettings(page);
    await footer(page).getByText('encoders unavailable').waitFor();
    expect(await footer(page).locator('.error').evaluate((el) => getComputedStyle(el).color)).toBe('rgb(224, 108, 117)');
    await page.locator('input.announce').fill('x');
    await page.clock.runFor(1000);
    expect(await of(page, 'update_settings')).toEqual([]);
    expect(await footer(page).textContent()).toBe('encoders unavailable · Not saved');
    await context.close();
  });

  it('scans and cleans the library', async () => {
    const { page, context } = await open();
    await openSettings(page);
    await page.getByRole('button', { name: 'Scan library' }).click();
    const remove = page.getByRole('button', { name: 'Remove 1 file' });
    await remove.waitFor();
    expect(await page.locator('.maintenance .warn').allTextContents()).toEqual(['1 proxy']);
    expect(await page.locator('.maintenance .good').allTextContents()).toEqual(['all items assigned']);
    await remove.click();
    await page.getByText('Done — 1 file deleted.').waitFor();
    expect(await remove.count()).toBe(0);
    expect(await of(page, 'get_full_state')).toHaveLength(1);
    await page.evaluate(() =>
      window.__fake.answer('scan_orphans', { scene_count: 2, pool_item_count: 4, items_in_scenes: 4, items_not_in_scenes: 0, orphan_proxy_count: 0, orphan_peak_count: 0, orphan_thumb_count: 0, orphan_download_count: 0 }),
    );
    await page.getByRole('button', { name: 'Scan library' }).click();
    await page.getByText('Library is clean.').waitFor();
    expect(await page.getByText('Done —').count()).toBe(0);
    await context.close();
  });

  it('keeps a scan or cleanup error in the footer through the save status until the operator acts', async () => {
    const { page, context } = await open();
    await openSettings(page);
    await page.waitForFunction(() => document.querySelector('input.announce').value === 'Studio');
    await page.evaluate(() => window.__fake.fail('scan_orphans', 'cannot read the proxy folder').fail('cleanup_orphans', 'cannot remove the files'));
    const text = () => footer(page).textContent();
    for (const [action, error] of [
      [() => page.getByRole('button', { name: 'Scan library' }).click(), 'cannot read the proxy folder'],
      [async () => {
        await page.evaluate(() => window.__fake.answer('scan_orphans', { scene_count: 1, pool_item_count: 1, items_in_scenes: 1, items_not_in_scenes: 0, orphan_proxy_count: 1, orphan_peak_count: 0, orphan_thumb_count: 0, orphan_download_count: 0 }));
        await page.getByRole('button', { name: 'Scan library' }).click();
        await page.getByRole('button', { name: 'Remove 1 file' }).click();
      }, 'cannot remove the files'],
    ]) {
      // A save under way when the maintenance fails: its status, and the end of its "Saved", come after.
      await page.evaluate(() => window.__fake.hold('update_settings'));
      await page.locator('input.announce').press('x');
      await page.clock.runFor(700);
      await action();
      await page.waitForFunction((e) => document.querySelector('.panel footer').textContent === e, error);
      await page.evaluate(() => window.__fake.answer('update_settings', null).release('update_settings', null));
      // (the field's change event on leaving it saves once more: 600 ms, then 2 s of "Saved")
      await page.clock.runFor(3000);
      expect(await text()).toBe(error);
      // An edit is the operator acting: the save's status shows again.
      await page.locator('input.announce').press('y');
      expect(await text()).toBe('');
      await page.clock.runFor(700);
      await footer(page).getByText('Saved').waitFor();
      await page.clock.runFor(3000);
    }
    await context.close();
  });
});

describe('stream info panel', () => {
  it('shows the stream, receivers, encoders and tools, and polls four calls a second only while open', async () => {
    const receivers = [
      { stream: 'video', transport: 'UDP', addr: '10.0.0.5:5000', latency_ms: 3 },
      { stream: 'audio', transport: 'SHM', addr: null, latency_ms: null },
    ];
    const { page, context } = await open({ receivers, encoders: ['libx264', 'h264_vaapi', 'h264_nvenc', 'h264_qsv', 'h264_amf'] });
    await page.locator('.panel-button.info').click();
    const panel = page.locator('.panel[aria-label="Stream Info"]');
    await panel.getByText('detecting...').waitFor();
    expect(await panel.locator('.bitrate').textContent()).toBe('8,000 kbps');
    expect(await panel.locator('.fec').textContent()).toBe('N=8 · 12% overhead');
    expect(await panel.locator('.receiver').allInnerTexts()).toEqual(['A/V\tUDP\t10.0.0.5:5000\t3 ms', 'Audio\tSHM\tlocal\t—'].map((s) => expect.stringMatching(s.split('\t').join('\\s*'))));
    expect(await panel.locator('.first-encoder').textContent()).toBe('libx264');
    expect(await panel.locator('.more').textContent()).toBe('+4');
    expect(await panel.locator('.other-encoder.dim').count()).toBe(4);
    expect(await panel.locator('.tool-ffmpeg').evaluate((el) => [el.textContent, getComputedStyle(el).color])).toEqual(['not found', 'rgb(224, 108, 117)']);
    expect(await panel.locator('.tool-yt-dlp').evaluate((el) => [el.textContent, el.classList.contains('dim')])).toEqual(['not found (downloads disabled)', true]);
    expect(await panel.locator('.brand-name').textContent()).toBe('VORN Ziru v0.5.1');
    await screenshot(page, 'stream-info-panel');

    await page.evaluate(() => (window.__fake.calls = []));
    await page.evaluate((s) => window.__fake.answer('get_stream_info', { ...s, detected_encoder: 'h264_vaapi' }), STREAM);
    await page.clock.runFor(1000);
    await panel.locator('.encoder.good', { hasText: 'h264_vaapi' }).waitFor();
    expect((await calls(page)).map(([c]) => c).filter((c) => c !== 'list_pending_clients' && c !== 'get_output_status')).toEqual([
      'get_stream_info', 'get_available_encoders', 'get_available_kvq_codecs', 'get_receivers',
    ]);

    // a late pass skips the next tick
    await page.evaluate(() => {
      window.__fake.calls = [];
      window.__fake.hold('get_available_encoders');
    });
    await page.clock.runFor(2000);
    expect(await of(page, 'get_stream_info')).toHaveLength(1);
    await page.evaluate(() => window.__fake.answer('get_available_encoders', ['libx264']).release('get_available_encoders', ['libx264']));
    await page.clock.runFor(1000);
    expect(await of(page, 'get_stream_info')).toHaveLength(2);

    await page.keyboard.press('Escape');
    await page.evaluate(() => (window.__fake.calls = []));
    await page.clock.runFor(3000);
    expect(await of(page, 'get_stream_info')).toEqual([]);
    await context.close();
  });

  it('raw: no bitrate, GOP or transport rows; a failing pass shows its text until one succeeds', async () => {
    const { page, context } = await open({ stream: { ...STREAM, video_codec: 'raw', ffmpeg_path: '/usr/bin/ffmpeg' } });
    await page.locator('.panel-button.info').click();
    const panel = page.locator('.panel[aria-label="Stream Info"]');
    await panel.getByText('n/a (raw)').waitFor();
    expect(await panel.locator('.codec').textContent()).toBe('RAW (NV12)');
    expect(await panel.locator('.bitrate, .fec').count()).toBe(0);
    expect(await panel.getByText('No receivers connected').count()).toBe(1);
    await page.evaluate(() => window.__fake.fail('get_receivers', 'kvq output not running'));
    await page.clock.runFor(1000);
    await panel.locator('.error', { hasText: 'kvq output not running' }).waitFor();
    expect(await panel.locator('h4').count()).toBe(0);
    await page.evaluate(() => window.__fake.answer('get_receivers', []));
    await page.clock.runFor(1000);
    await panel.getByText('n/a (raw)').waitFor();
    await context.close();
  });
});

describe('endpoints panel', () => {
  const openEndpoints = async (page) => {
    await page.locator('[data-tip="Endpoints — trigger external gear on clip events"]').click();
    await page.locator('.panel[aria-label="Endpoints"]').waitFor();
  };

  it('titles the card as typed, cycles the filter with one save, flags bad JSON and saves it', async () => {
    const { page, context } = await open();
    await openEndpoints(page);
    await page.getByText('No endpoints yet.').waitFor();
    await page.getByRole('button', { name: '+ Add endpoint' }).click();
    const title = page.locator('.card .title');
    expect(await title.textContent()).toBe('New endpoint');
    const id = await page.locator('.card').getAttribute('data-endpoint-id');
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    await page.locator('.card .url').pressSequentially('http://h');
    expect(await title.textContent()).toBe('http://h');
    await page.locator('.card .name').pressSequentially('Dk');
    expect(await title.textContent()).toBe('Dk');
    await page.clock.runFor(700);
    await page.evaluate(() => (window.__fake.calls = []));

    const sw = page.getByTitle('Which clips this endpoint fires for. Click to change.');
    for (let i = 0; i < 3; i++) {
      await sw.click();
      await page.clock.runFor(200);
    }
    await page.clock.runFor(390);
    expect(await of(page, 'update_endpoints')).toEqual([]);
    await page.clock.runFor(20);
    expect(await of(page, 'update_endpoints')).toEqual([{ endpoints: [{ id, name: 'Dk', url: 'http://h', body: '', filter: 'both' }] }]);

    const body = page.locator('.card .body');
    await body.fill('  ');
    expect(await page.locator('.json-error, .bad-badge').count()).toBe(0);
    await body.fill('{');
    expect(await page.locator('.json-error').textContent()).toMatch(/^Invalid JSON:/);
    expect(await page.locator('.bad-badge').getAttribute('title')).toBe('Invalid JSON body');
    await screenshot(page, 'endpoints-panel');
    await page.clock.runFor(700);
    expect((await of(page, 'update_endpoints')).at(-1).endpoints[0].body).toBe('{');

    await body.pressSequentially('}');
    await body.press('Escape');
    expect(await page.locator('.panel[aria-label="Endpoints"]').count()).toBe(0);
    await page.clock.runFor(700);
    expect((await of(page, 'update_endpoints')).at(-1).endpoints[0].body).toBe('{}');
    await context.close();
  });

  it('removing the last endpoint saves an empty list', async () => {
    const { page, context } = await open({ endpoints: [{ id: 'e1', name: 'Deck', url: 'http://x/', body: '', filter: 'audio_only' }] });
    await openEndpoints(page);
    await page.locator('.card-head').click();
    expect(await page.locator('.fires').textContent()).toBe('Fires for: Audio only');
    await page.getByTitle('Remove endpoint').click();
    await page.getByText('No endpoints yet.').waitFor();
    await page.clock.runFor(700);
    expect(await of(page, 'update_endpoints')).toEqual([{ endpoints: [] }]);
    await context.close();
  });

  it('an endpoint added before the load is replaced; after a failed load nothing is saved', async () => {
    let c = await open({ endpoints: [{ id: 'e1', name: 'Deck', url: '', body: '', filter: 'both' }] }, () => window.__fake.hold('get_endpoints'));
    await openEndpoints(c.page);
    await c.page.getByRole('button', { name: '+ Add endpoint' }).click();
    await c.page.evaluate(() => window.__fake.release('get_endpoints', [{ id: 'e1', name: 'Deck', url: '', body: '', filter: 'both' }]));
    await c.page.locator('.card .title', { hasText: 'Deck' }).waitFor();
    expect(await c.page.locator('.card').count()).toBe(1);
    await c.page.clock.runFor(1000);
    expect(await of(c.page, 'update_endpoints')).toEqual([]);
    await c.context.close();

    c = await open({}, () => window.__fake.fail('get_endpoints', 'state not loaded'));
    await openEndpoints(c.page);
    await footer(c.page).getByText('state not loaded').waitFor();
    await c.page.getByRole('button', { name: '+ Add endpoint' }).click();
    await c.page.clock.runFor(1000);
    expect(await of(c.page, 'update_endpoints')).toEqual([]);
    await c.context.close();
  });
});
