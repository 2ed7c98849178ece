// The console as shipped, in headless Chromium, against the fake shell.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { filesUrl, toFilesPath } from '../src/lib/files';
import { calls, emit, launchBrowser, openConsole, screenshot, serveConsole, serveFiles, UI_DIR } from './harness.mjs';

let browser;
let site;
let files;
let filesRoot;

beforeAll(async () => {
  filesRoot = mkdtempSync(join(tmpdir(), 'vorn-ui-files-'));
  mkdirSync(join(filesRoot, 'a b'));
  copyFileSync(join(UI_DIR, 'public/VORN_Ziru.png'), join(filesRoot, 'a b', '#1 50%?.png'));
  [browser, site, files] = await Promise.all([launchBrowser(), serveConsole(), serveFiles(filesRoot)]);
});

afterAll(async () => {
  await Promise.all([browser?.close(), site?.close(), files?.close()]);
  rmSync(filesRoot, { recursive: true, force: true });
});

/** A back end with one scene and one clip whose remote-control port is the files server's. */
function backEnd(fake, arg) {
  const item = { id: 'm1', name: 'Intro', kind: 'local_video', source: '/m/intro.mp4', local_path: '/m/intro.mp4', proxy_path: null,
    thumbnail_path: null, thumbnail_version: 0, duration_secs: 10, width: 1920, height: 1080, fps_num: 25, fps_den: 1,
    in_marker_secs: null, out_marker_secs: null, tags: [], download_progress: null, proxying: false, waveform_peaks: null,
    available: true, volume_scale: 1, loop_mode: false, stale: false };
  fake
    .answer('get_full_state', { media: [item], scenes: [{ id: 's1', name: 'Scene 1', media_ids: ['m1'], grid_cols: 8, grid_rows: 4 }], active_scene_id: 's1', api_port: arg.port })
    .answer('get_all_tags', [])
    .answer('list_pending_clients', arg.pending ?? [])
    .answer('preflight_check', arg.findings ?? [])
    .answer('get_playback_position', 12.5)
    .answer('get_playback_state', 'playing')
    .answer('deny_client', null)
    .answer('approve_client', null)
    .answer('add_remote_media', item);
}

async function open(arg = {}, options = {}) {
  const c = await openConsole(browser.browser, site.url, { script: backEnd, arg: { port: files.port, ...arg }, ...options });
  await c.page.waitForFunction(() => window.__fake.listenerCount('confirm-exit-jobs') === 1 && window.__fake.names().includes('preflight_check'));
  if (options.clock) {
    // From here on time moves only when a test says so.
    const now = await c.page.evaluate(() => Date.now());
    await c.page.clock.pauseAt(now + 1000);
  }
  return c;
}

const names = async (page) => (await calls(page)).map(([c]) => c);
const count = async (page, cmd) => (await names(page)).filter((c) => c === cmd).length;

describe('start-up, screens and polls', () => {
  it('starts in order, switches screens by key and polls only where it should', async () => {
    const findings = [{ source: 'Setup', severity: 'warning', message: 'yt-dlp not found. Adding clips from links is disabled.\nFix: install yt-dlp\nSetup help: /usr/share/doc' }];
    const { page, context, errors } = await open({ findings }, { clock: true });
    // (The bay asks, apart from the start-up, whether the NDI output runs.)
    expect((await names(page)).filter((n) => n !== 'get_settings' && n !== 'get_stream_info').slice(0, 4)).toEqual(['get_full_state', 'get_all_tags', 'list_pending_clients', 'preflight_check']);
    await page.getByText('Messages (1)').waitFor();
    await screenshot(page, 'bay-with-setup-messages');

    await page.evaluate(() => (window.__fake.calls = []));
    await page.clock.runFor(4000);
    // (the bay polls the output status on its own)
    expect((await names(page)).filter((n) => n !== 'get_output_status')).toEqual(['list_pending_clients', 'list_pending_clients']);

    for (const key of ['Shift+V', 'Control+v', 'Meta+v']) await page.keyboard.press(key);
    await page.locator('[data-tip="Operator messages and errors"]').waitFor();
    await page.keyboard.press('v');
    await page.locator('button[title="Media Bay (M)"]').waitFor();
    await page.evaluate(() => (window.__fake.calls = []));
    await page.clock.runFor(1000);
    expect([await count(page, 'get_playback_position'), await count(page, 'get_playback_state')]).toEqual([4, 4]);
    await page.getByText('playing').waitFor();
    await screenshot(page, 'player-view');

    await page.evaluate(() => {
      window.__fake.calls = [];
      window.__fake.hold('get_playback_position');
    });
    await page.clock.runFor(1000);
    expect(await count(page, 'get_playback_position')).toBe(1);

    await page.keyboard.press('m');
    await page.locator('[data-tip="Operator messages and errors"]').waitFor();
    expect(errors).toEqual([]);
    await context.close();
  });

  it('never shows the web view menu and adds a pasted link', async () => {
    const { page, context } = await open();
    const prevented = await page.evaluate(() => {
      const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    });
    expect(prevented).toBe(true);
    await page.evaluate(() => (window.__fake.calls = []));
    await page.evaluate(() => {
      for (const text of ['plain text', '  https://x.test/v  ']) {
        const data = new DataTransfer();
        data.setData('text/plain', text);
        document.body.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
      }
    });
    await page.waitForFunction(() => window.__fake.names().includes('get_all_tags'));
    expect(await calls(page)).toEqual([['add_remote_media', { url: 'https://x.test/v' }], ['get_full_state', {}], ['get_all_tags', {}]]);
    await context.close();
  });
});

describe('prompts', () => {
  it('lets the operator deny a waiting client', async () => {
    const { page, context } = await open({ pending: ['192.0.2.5', '192.0.2.6'] });
    await page.getByText('New client(s) requesting API access').waitFor();
    await screenshot(page, 'access-prompt');
    // The back end forgets the client when it is denied, not before: an access poll that
    // lands before the click must still list both.
    await page.evaluate(() => {
      window.__fake.calls = [];
      window.__fake.onCall = (cmd) => {
        if (cmd === 'deny_client') window.__fake.answer('list_pending_clients', ['192.0.2.6']);
      };
    });
    await page.getByRole('button', { name: 'Deny' }).first().click();
    await page.getByText('192.0.2.5').waitFor({ state: 'detached' });
    // The status and access polls go on meanwhile; a slow run shows more of them.
    const made = (await calls(page)).filter(([c]) => c !== 'get_output_status');
    const denied = made.findIndex(([c]) => c === 'deny_client');
    expect(made.filter(([c]) => c === 'deny_client')).toEqual([['deny_client', { ip: '192.0.2.5' }]]);
    expect(made[denied + 1]).toEqual(['list_pending_clients', {}]);

    await context.close();
  });

  it('scrolls a flood of waiting clients, says how many, folds to a badge and opens for a new address', async () => {
    const flood = Array.from({ length: 64 }, (_, i) => `198.51.100.${i + 1}`);
    const { page, context } = await open({ pending: flood }, { clock: true });
    const prompt = page.locator('.access-prompt');
    await prompt.waitFor();
    expect(await prompt.locator('.count').textContent()).toBe('64 clients waiting');
    const rows = prompt.locator('.rows');
    expect(await rows.evaluate((el) => el.scrollHeight > el.clientHeight && el.getBoundingClientRect().bottom < window.innerHeight)).toBe(true);
    // The last one can be reached and answered.
    await page.evaluate(() => (window.__fake.calls = []));
    await prompt.locator('.row', { hasText: '198.51.100.64' }).getByRole('button', { name: 'Allow' }).click();
    await page.waitForFunction(() => window.__fake.names().includes('approve_client'));
    expect((await calls(page)).filter(([c]) => c === 'approve_client')).toEqual([['approve_client', { ip: '198.51.100.64' }]]);

    await prompt.getByRole('button', { name: 'Hide' }).click();
    const badge = page.locator('.access-badge');
    expect(await badge.textContent()).toBe('64 clients waiting');
    expect(await prompt.count()).toBe(0);
    // Polls that bring the same addresses, or fewer, leave it folded; a new address opens it.
    await page.evaluate((list) => window.__fake.answer('list_pending_clients', list.slice(1)), flood);
    await page.clock.runFor(2100);
    await page.getByText('63 clients waiting').waitFor();
    expect(await prompt.count()).toBe(0);
    await page.evaluate((list) => window.__fake.answer('list_pending_clients', [...list.slice(1), '203.0.113.9']), flood);
    await page.clock.runFor(2100);
    await prompt.waitFor();
    expect(await prompt.locator('.count').textContent()).toBe('64 clients waiting');
    await context.close();
  });

  it('asks what to do with running jobs at exit', async () => {
    const { page, context } = await open();
    await emit(page, 'confirm-exit-jobs', 3);
    await page.getByText('3 background jobs are still running', { exact: false }).waitFor();
    await screenshot(page, 'exit-jobs-dialog');
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByText('Background jobs still running').waitFor({ state: 'detached' });
    await emit(page, 'confirm-exit-jobs', 1);
    await page.getByText('1 background job is still running', { exact: false }).waitFor();
    await page.evaluate(() => window.__fake.fail('quit_app', 'not implemented yet: quit_app'));
    await page.getByRole('button', { name: 'Kill and quit' }).click();
    await page.waitForFunction(() => window.__fake.names().includes('quit_app'));
    expect((await calls(page)).filter(([c]) => c === 'quit_app')).toEqual([['quit_app', { kill: true }]]);
    expect(await page.getByText('Background jobs still running').isVisible()).toBe(true);
    await context.close();
  });
});

describe('files and the message log', () => {
  it('loads a file whose name holds "#", "?", "%" and blanks through the files route', async () => {
    const { page, context } = await open();
    const url = filesUrl(files.port, '/a b/#1 50%?.png');
    expect(url).toBe(`http://localhost:${files.port}/files/a%20b/%231%2050%25%3F.png`);
    const width = await page.evaluate(
      (src) =>
        new Promise((ok) => {
          const img = new Image();
          img.onload = () => ok(img.naturalWidth);
          img.onerror = () => ok(-1);
          img.src = src;
        }),
      url,
    );
    expect(width).toBe(256);
    expect(files.requests).toContain(`/files${toFilesPath('/a b/#1 50%?.png')}`);
    const ranged = await page.evaluate(async (src) => {
      const r = await fetch(src, { headers: { Range: 'bytes=0-9' } });
      return [r.status, r.headers.get('content-range'), (await r.arrayBuffer()).byteLength];
    }, url);
    expect(ranged[0]).toBe(206);
    expect(ranged[1]).toMatch(/^bytes 0-9\/\d+$/);
    expect(ranged[2]).toBe(10);
    await context.close();
  });

  it('shows a message that holds markup as text, making no element and no request', async () => {
    const { page, context } = await open();
    const before = files.requests.length;
    const markup = `<img src="http://localhost:${files.port}/files/evil.png" onerror="window.__pwned = 1">`;
    await emit(page, 'vorn-notify', { source: 'OBS', severity: 'info', message: markup });
    await emit(page, 'vorn-notify', {});
    await emit(page, 'vorn-notify', null);
    await page.getByText(markup).waitFor();
    await page.waitForTimeout(200);
    expect(await page.locator('.messages-panel img').count()).toBe(0);
    expect(await page.evaluate(() => window.__pwned)).toBeUndefined();
    expect(files.requests.slice(before)).toEqual([]);
    expect(await page.locator('.messages-panel .entry').count()).toBe(3);
    await context.close();
  });

  it('closes an informative log after 8 s, restarted by the next notice', async () => {
    const { page, context } = await open({}, { clock: true });
    await emit(page, 'vorn-notify', { source: 'OBS', severity: 'info', message: 'one' });
    await page.getByText('one').waitFor();
    await page.clock.runFor(5000);
    await emit(page, 'vorn-notify', { source: 'OBS', severity: 'info', message: 'two' });
    await page.clock.runFor(7900);
    expect(await page.locator('.messages-panel').count()).toBe(1);
    await page.clock.runFor(200);
    await page.locator('.messages-panel').waitFor({ state: 'detached' });
    await context.close();
  });

  it('keeps the lines in view while new ones arrive above, and copies what is selected', async () => {
    const { page, context } = await open();
    await page.locator('[data-tip="Operator messages and errors"]').click();
    await page.evaluate(() => {
      for (let i = 1; i <= 80; i++) window.__fake.emit('vorn-notify', { source: 'OBS', severity: 'info', message: `line ${i}` });
    });
    await page.getByText('Messages (80)').waitFor();
    const body = page.locator('.messages-panel .body');
    const topLine = () =>
      body.evaluate((el) => {
        const box = el.getBoundingClientRect();
        return document.elementFromPoint(box.left + box.width / 2, box.top + 5)?.closest('.entry')?.querySelector('.message')?.textContent;
      });
    expect(await topLine()).toBe('line 80');
    await body.evaluate((el) => (el.scrollTop = 300));
    const seen = await topLine();
    await emit(page, 'vorn-notify', { source: 'OBS', severity: 'warning', message: 'new\nwith two lines' });
    await page.getByText('Messages (81)').waitFor();
    expect(await topLine()).toBe(seen);
    await body.evaluate((el) => (el.scrollTop = 10));
    await emit(page, 'vorn-notify', { source: 'Proxy', severity: 'error', message: 'newest' });
    await page.getByText('Messages (82)').waitFor();
    expect(await body.evaluate((el) => el.scrollTop)).toBe(0);
    await screenshot(page, 'message-log');

    const copied = await page.evaluate(() => {
      const entries = document.querySelectorAll('.messages-panel .entry');
      const range = document.createRange();
      range.setStart(entries[0].querySelector('.message').firstChild, 2);
      range.setEnd(entries[1].querySelector('.message').firstChild, 3);
      const sel = document.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
      const data = new DataTransfer();
      document.dispatchEvent(new ClipboardEvent('copy', { clipboardData: data, bubbles: true, cancelable: true }));
      return data.getData('text/plain');
    });
    expect(copied).toMatch(/^\d\d:\d\d:\d\d Proxy newest\n\d\d:\d\d:\d\d OBS new\nwith two lines$/);
    await context.close();
  });
});
