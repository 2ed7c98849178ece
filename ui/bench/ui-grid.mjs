// What the bay's grid costs with a large scene: 1,000 cards in headless Chromium with the
// fake shell. It types single characters into the search field, clears the search at once
// (every card comes back), sets a tag and clears it again with Backspace, and reports the
// longest time from each key to the next painted frame (Event Timing); then it holds a card
// drag at the grid's bottom edge while it autoscrolls and counts the long tasks (over 50 ms).
// Targets: every key painted within one frame (16 ms), no long task during the drag.
// Beside the clearing keys it measures their reference on the same machine in the same run:
// a bare page with none of the console's code, whose key swaps one screen of plain cards in
// a scrolling grid for another (the change a cleared filter makes to the screen), over
// REFERENCE_KEYS keys; its fastest key is what this machine's browser can do at best. With
// --json the last line is the figures as JSON.
import { mkdtempSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { spawnSync } from 'node:child_process';
import { launchBrowser, openConsole, serveConsole, serveFiles } from '../e2e/harness.mjs';
import setup from '../e2e/build_console.mjs';

const CARDS = 1000;
const FRAME_MS = 16;
const DRAG_MS = 3000;
const REFERENCE_KEYS = 20;

// Two screens of 56 cards the size of the bay's, in a scrolling grid; a key shows the other.
const referencePage = `<!doctype html><style>
  html, body { margin: 0; background: #131313; }
  .g { position: fixed; inset: 85px 0 0 0; display: grid; grid-template-columns: repeat(8, 1fr); grid-auto-rows: 160px;
       gap: 4px; padding: 6px; background: #131313; overflow-y: scroll; }
  .g.h { visibility: hidden; }
  .c { background: #1e1e1e; border: 1px solid #2e2e2e; border-radius: 4px; color: #ccc; font: 11px sans-serif;
       display: flex; flex-direction: column; }
  .t { flex: 1; background: linear-gradient(45deg, #234, #432); }
</style><input id="key"><div class="g" id="one"></div><div class="g h" id="two"></div>`;

/** Event Timing's durations of `keys` keydowns on the reference page, fastest first. */
async function referenceKeys(browser, keys) {
  const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
  try {
    await page.setContent(referencePage);
    await page.evaluate(() => {
      for (const g of [one, two]) {
        for (let n = 0; n < 56; n++) {
          const c = document.createElement('div');
          c.className = 'c';
          c.innerHTML = `<div class="t"></div><div>Clip ${n}${g === two ? ' b' : ''}</div>`;
          g.append(c);
        }
      }
      let shown = 0;
      key.addEventListener('keydown', () => {
        shown = 1 - shown;
        one.classList.toggle('h', shown === 1);
        two.classList.toggle('h', shown === 0);
      });
      window.__keys = [];
      new PerformanceObserver((l) => window.__keys.push(...l.getEntries().filter((e) => e.name === 'keydown').map((e) => e.duration)))
        .observe({ type: 'event', durationThreshold: 16, buffered: false });
    });
    await page.focus('#key');
    await page.waitForTimeout(500);
    for (let i = 0; i < keys; i++) {
      await page.keyboard.press('a');
      await page.waitForTimeout(150 + 50 * Math.random());
    }
    await page.waitForTimeout(300);
    const slow = await page.evaluate(() => window.__keys);
    // the keys Event Timing did not report painted within 16 ms: 0, as the console's figures
    return [...Array(keys - slow.length).fill(0), ...slow].sort((a, b) => a - b);
  } finally {
    await page.close();
  }
}

function library(port) {
  const media = [];
  for (let i = 0; i < CARDS; i++) {
    media.push({
      id: `c${i}`, name: `Clip ${i} ${i % 7 === 0 ? 'intro' : 'bed'}`, kind: i % 3 === 0 ? 'local_audio' : 'local_video', source: '',
      local_path: `/m/${i}.mp4`, proxy_path: null, thumbnail_path: '/thumb.jpg', thumbnail_version: i, duration_secs: 30 + i,
      width: 1920, height: 1080, fps_num: 25, fps_den: 1, in_marker_secs: null, out_marker_secs: null, tags: i % 2 ? ['news'] : [],
      download_progress: null, proxying: false, waveform_peaks: null, available: true, volume_scale: 1, loop_mode: false, stale: false,
    });
  }
  const scenes = [{ id: 's1', name: 'Scene 1', media_ids: media.map((m) => m.id), grid_cols: 8, grid_rows: 4 }];
  return { media, scenes, active_scene_id: 's1', api_port: port };
}

const observe = `(() => {
  window.__events = [];
  window.__long = [];
  new PerformanceObserver((l) => window.__events.push(...l.getEntries().map((e) => [e.name, e.duration]))).observe({ type: 'event', durationThreshold: 16, buffered: false });
  new PerformanceObserver((l) => window.__long.push(...l.getEntries().map((e) => e.duration))).observe({ type: 'longtask' });
})();`;

setup();
const root = mkdtempSync(join(tmpdir(), 'vorn-bench-grid-'));
spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x180', '-frames:v', '1', join(root, 'thumb.jpg')]);
const [browser, site, files] = await Promise.all([launchBrowser(), serveConsole(), serveFiles(root)]);
try {
  const { page } = await openConsole(browser.browser, site.url, {
    viewport: { width: 1600, height: 1000 },
    script: (fake, s) => fake.answer('get_full_state', s).answer('get_all_tags', []).answer('list_pending_clients', []).answer('preflight_check', []),
    arg: library(files.port),
  });
  // The grid draws only the cards near its view; each tells the size of the whole list.
  await page.waitForFunction((n) => document.querySelector('.cell')?.getAttribute('aria-setsize') === String(n), CARDS);
  await page.waitForTimeout(1000);
  await page.evaluate(observe);

  const shownCards = () => page.evaluate(() => Number(document.querySelector('.cell')?.getAttribute('aria-setsize') ?? 0));
  /** The slowest key-to-paint of what `keys` does (0 when every key painted within 16 ms). */
  async function worstKeyOf(keys) {
    await page.evaluate(() => (window.__events = []));
    await keys();
    await page.waitForTimeout(300);
    const events = await page.evaluate(() => window.__events.filter(([n]) => ['keydown', 'keypress', 'input', 'keyup'].includes(n)));
    if (process.env.VERBOSE) console.log(events);
    return events.reduce((m, [, d]) => Math.max(m, d), 0);
  }

  // one character at a time: narrowing, then widening again
  const search = page.locator('.search');
  await search.focus();
  const worstKey = await worstKeyOf(async () => {
    for (const ch of 'intro') {
      await page.keyboard.type(ch);
      await page.waitForTimeout(100);
    }
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press('Backspace');
      await page.waitForTimeout(100);
    }
  });
  // the whole search cleared with one key: every card shown again
  await page.keyboard.type('intro');
  await page.waitForTimeout(300);
  const narrowed = await shownCards();
  await page.keyboard.press('Control+A');
  const clearSearch = await worstKeyOf(() => page.keyboard.press('Backspace'));
  const afterSearch = await shownCards();
  // a tag set with Enter, cleared with Backspace in the empty tag field
  await page.locator('.tag-input').focus();
  await page.keyboard.type('news');
  await page.keyboard.press('Enter');
  await page.waitForTimeout(300);
  const tagged = await shownCards();
  const clearTag = await worstKeyOf(() => page.keyboard.press('Backspace'));
  const afterTag = await shownCards();
  await page.locator('.tag-input').blur();
  const cleared = narrowed < CARDS && tagged < CARDS && afterSearch === CARDS && afterTag === CARDS;

  await page.evaluate(() => (window.__long = []));
  const label = await page.locator('[data-media-id="c0"] .label').boundingBox();
  const grid = await page.locator('.grid').boundingBox();
  await page.mouse.move(label.x + 30, label.y + label.height / 2);
  await page.mouse.down();
  for (let i = 1; i <= 10; i++) await page.mouse.move(label.x + 30, label.y + ((grid.y + grid.height - 5 - label.y) * i) / 10);
  await page.waitForTimeout(DRAG_MS);
  const scrolled = await page.locator('.grid').evaluate((el) => el.scrollTop);
  const longTasks = await page.evaluate(() => window.__long);
  await page.mouse.move(label.x + 30, label.y + label.height / 2);
  await page.mouse.up();

  const reference = await referenceKeys(browser.browser, REFERENCE_KEYS);
  const referenceBest = reference[0];
  const referenceMedian = reference[Math.floor(reference.length / 2)];

  const ms = (v) => (v ? `${v.toFixed(0)} ms` : `under ${FRAME_MS} ms`);
  console.log(
    `ui-grid: ${CARDS} cards: slowest search key to paint ${ms(worstKey)}, clearing the search ${ms(clearSearch)} (${narrowed} → ${afterSearch} cards), ` +
      `clearing the tag filter ${ms(clearTag)} (${tagged} → ${afterTag} cards) (target ${FRAME_MS} ms); ` +
      `${DRAG_MS / 1000} s autoscrolled drag scrolled ${scrolled.toFixed(0)} px with ${longTasks.length} long tasks` +
      `${longTasks.length ? ` (longest ${Math.max(...longTasks).toFixed(0)} ms)` : ''} (target 0); ` +
      `reference (a bare page swapping a screen of cards): fastest of ${REFERENCE_KEYS} keys ${ms(referenceBest)}, median ${ms(referenceMedian)}; ` +
      `load average ${loadavg()[0].toFixed(1)}`,
  );
  // Event Timing reports nothing under 16 ms: 0 stands for "within the frame".
  if (process.argv.includes('--json')) {
    console.log(JSON.stringify({ cards: CARDS, search_key_ms: worstKey, clear_search_ms: clearSearch, clear_tag_ms: clearTag, long_tasks: longTasks.length, cleared, reference_best_ms: referenceBest, reference_median_ms: referenceMedian }));
  }
  const keysOk = [worstKey, clearSearch, clearTag].every((v) => v <= FRAME_MS);
  process.exitCode = keysOk && cleared && longTasks.length === 0 && scrolled > 0 ? 0 : 1;
} finally {
  await Promise.all([browser.close(), site.close(), files.close()]);
  rmSync(root, { recursive: true, force: true });
}
