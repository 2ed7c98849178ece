// What the operator sees in the real window, read from the X server's own pixels: every
// symbol's area holds its drawing (compared with a rendering of the same shapes), the
// overlay panels are opaque, and the drop-downs can be read closed and open. Run by run.sh
// inside a private network namespace and a headless X server; ends with "ui: N passed, M failed".
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { barePanelPoints, PANEL_PAGE } from '../panel_points.mjs';
import { check, endAll, freePort, makeRig, readLines, results } from './rig.mjs';
import { sleep, WebDriver } from './webdriver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const REPO = resolve(here, '../../..');
const BUILD = resolve(process.env.VORN_BUILD_DIR ?? join(REPO, 'build'));
const OUT = join(REPO, 'ui', 'test-results', 'look');
const XINPUT = join(REPO, 'tests', 'window', 'tools', 'xinput.py');

function run(cmd, args, options = {}) {
  const r = spawnSync(cmd, args, { maxBuffer: 64 << 20, ...options });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr || r.error}`);
  return r.stdout;
}

const { work, bin, home, media } = makeRig('vorn-look-', BUILD, OUT);
chmodSync(join(bin, 'vorn-ziru-run'), 0o755);
const VIDEO = join(media, 'bars.mp4');
const AUDIO = join(media, 'tone.wav');
run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'smptebars=duration=90:size=320x240:rate=25', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', VIDEO]);
run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=90', AUDIO]);

// --- the screen's pixels ---
/** The X screen as RGB bytes; the window lies at its origin and fills it. */
function grab() {
  const width = 1280;
  const height = 800;
  const data = run('import', ['-window', 'root', '-depth', '8', 'rgb:-']);
  if (data.length !== width * height * 3) throw new Error(`import gave ${data.length} bytes`);
  return { width, height, data };
}
const px = (shot, x, y) => {
  const i = (y * shot.width + x) * 3;
  return [shot.data[i], shot.data[i + 1], shot.data[i + 2]];
};
const dist = (a, b) => Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
const parseRgb = (css) => css.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);

/** The most common colour of a region. */
function dominant(shot, box) {
  const counts = new Map();
  for (let y = box.y; y < box.y + box.h; y++)
    for (let x = box.x; x < box.x + box.w; x++) {
      const key = px(shot, x, y).join(',');
      counts.set(key, (counts.get(key) ?? 0) + 1);
    }
  return [...counts].sort((a, b) => b[1] - a[1])[0][0].split(',').map(Number);
}

function luminance([r, g, b]) {
  const lin = (c) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}
const contrast = (a, b) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};

/**
 * How readable a region's text is: its ground (the most common colour) and the contrast of
 * the strongest text pixels against it (the 20th strongest, so that a stray pixel of a focus
 * ring does not count as text).
 */
function readability(shot, box) {
  const ground = dominant(shot, box);
  const ratios = [];
  for (let y = box.y; y < box.y + box.h; y++) for (let x = box.x; x < box.x + box.w; x++) ratios.push(contrast(ground, px(shot, x, y)));
  ratios.sort((a, b) => b - a);
  return { ground, ratio: ratios[Math.min(19, ratios.length - 1)] };
}

// --- the program ---
const driverPort = await freePort();
const driver = spawn('WebKitWebDriver', [`--port=${driverPort}`], { env: { ...process.env, HOME: home }, stdio: 'ignore' });
const wd = new WebDriver(driverPort);

async function step(name, fn) {
  try {
    await fn();
  } catch (e) {
    check(false, `${name}: ${e?.message ?? e}`);
  }
  try {
    writeFileSync(join(OUT, `${name.replaceAll(' ', '-')}.png`), await wd.screenshot());
  } catch {
    // no window to show
  }
}

/** The pointer out of the way, over the status bar, so that no control shows its hover look. */
async function pointerAway() {
  await wd.s('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', duration: 0, x: 640, y: 795 }] }] });
  await wd.s('DELETE', '/actions');
  await sleep(200);
}

/**
 * Each symbol matched by `css` (svg.icon elements), as the page lays it out, with the mask of
 * the same shapes drawn by a canvas at the same place: one byte per pixel of its whole-pixel box.
 */
const ICON_MASKS = `
  const out = [];
  for (const svg of document.querySelectorAll(arguments[0])) {
    const r = svg.getBoundingClientRect();
    if (r.width < 4 || r.height < 4) continue;
    const box = { x: Math.floor(r.left), y: Math.floor(r.top), w: Math.ceil(r.right) - Math.floor(r.left), h: Math.ceil(r.bottom) - Math.floor(r.top) };
    const canvas = document.createElement('canvas');
    canvas.width = box.w;
    canvas.height = box.h;
    const ctx = canvas.getContext('2d');
    ctx.translate(r.left - box.x, r.top - box.y);
    ctx.scale(r.width / 16, r.height / 16);
    for (const path of svg.querySelectorAll('path')) {
      const shape = new Path2D(path.getAttribute('d'));
      if (path.getAttribute('fill') === 'none') {
        ctx.lineWidth = Number(path.getAttribute('stroke-width'));
        ctx.lineCap = 'round';
        ctx.lineJoin = 'round';
        ctx.stroke(shape);
      } else {
        ctx.fill(shape, path.getAttribute('fill-rule') === 'evenodd' ? 'evenodd' : 'nonzero');
      }
    }
    const pixels = ctx.getImageData(0, 0, box.w, box.h).data;
    const mask = [];
    for (let i = 3; i < pixels.length; i += 4) mask.push(pixels[i]);
    const where = svg.closest('[title]')?.getAttribute('title') ?? svg.parentElement.className;
    // The colour as it reaches the screen: its own alpha and every enclosing opacity.
    let alpha = Number((getComputedStyle(svg).color.match(/[\\d.]+/g) ?? [])[3] ?? 1);
    for (let el = svg; el; el = el.parentElement) alpha *= Number(getComputedStyle(el).opacity);
    out.push({ name: svg.dataset.icon, where, box, colour: getComputedStyle(svg).color, alpha, mask });
  }
  return out;`;

/** Hides or shows again the symbols of `css`, and waits until the window has painted it. */
async function setHidden(css, hidden) {
  await wd.asyncScript(
    `const done = arguments[arguments.length - 1];
     for (const svg of document.querySelectorAll(arguments[0])) svg.style.visibility = arguments[1] ? 'hidden' : '';
     requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`,
    css,
    hidden,
  );
  await sleep(250);
}

/**
 * The symbols of `css` on screen against their own shapes. What each draws is the screen
 * with it less the screen without it, so that whatever lies beneath (a waveform, a tinted
 * button) does not count: each pixel's share of the way to the symbol's colour, against how
 * much of that pixel the shapes cover. An empty box, a missing glyph or another drawing
 * overlaps the shapes far less than the drawing itself does.
 */
async function checkIcons(css, what, expected) {
  await pointerAway();
  const icons = await wd.script(ICON_MASKS, css);
  const shown = grab();
  await setHidden(css, true);
  const bare = grab();
  await setHidden(css, false);
  check(icons.length >= expected, `${what}: ${icons.length} symbols (${[...new Set(icons.map((i) => i.name))].join(', ')})`);
  for (const icon of icons) {
    const { box } = icon;
    const colour = parseRgb(icon.colour);
    let both = 0;
    let either = 0;
    for (let y = 0; y < box.h; y++)
      for (let x = 0; x < box.w; x++) {
        const under = px(bare, box.x + x, box.y + y);
        const full = colour.map((c, i) => icon.alpha * (c - under[i]));
        const fullSq = full.reduce((a, c) => a + c * c, 0);
        const seen = px(shown, box.x + x, box.y + y);
        const drawn = fullSq < 1 ? 0 : Math.min(1, Math.max(0, seen.reduce((a, c, i) => a + (c - under[i]) * full[i], 0) / fullSq));
        const shape = icon.mask[y * box.w + x] / 255;
        both += Math.min(drawn, shape);
        either += Math.max(drawn, shape);
      }
    const overlap = either === 0 ? 0 : both / either;
    check(overlap >= 0.6, `${what}: the ${icon.name} symbol of ${icon.where} is drawn as its shapes (overlap ${overlap.toFixed(2)})`);
  }
}

async function checkOpaque(button, title) {
  await wd.click(await wd.find(button));
  await wd.poll(`return document.querySelector('.panel[aria-label="${title}"]') !== null;`, (v) => v === true, 5000);
  await sleep(600);
  await pointerAway();
  // Every point of its body that shows only the page is the panel's own colour, whatever the grid beneath holds.
  const points = await wd.script(`return (${barePanelPoints})();`);
  const shot = grab();
  const wrong = points.filter(([x, y]) => dist(px(shot, x, y), PANEL_PAGE) > 3);
  check(points.length >= 50 && wrong.length === 0, `the ${title} panel is opaque #181818 over the grid (${points.length} bare points, ${wrong.length} not: ${wrong.slice(0, 3).map(([x, y]) => `${x},${y}=${px(shot, x, y)}`).join(' ')})`);
  await wd.click(await wd.find(button));
}

const rectOf = (css) => wd.script(`const r = document.querySelector(${JSON.stringify(css)}).getBoundingClientRect(); return { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) };`);

/** Closed, then opened by a real click: the desktop draws the open list in a window of its own. */
async function checkDropDown(css, what) {
  // No focus ring left elsewhere to change the screen while the list opens.
  await wd.script('document.activeElement?.blur(); return true;');
  await pointerAway();
  const box = await rectOf(css);
  const before = grab();
  const closed = readability(before, { x: box.x + 2, y: box.y + 2, w: box.w - 4, h: box.h - 4 });
  check(luminance(closed.ground) < 0.05 && closed.ratio >= 4.5, `${what}, closed: dark ground ${closed.ground} and text at contrast ${closed.ratio.toFixed(1)}`);
  run('/usr/bin/python3', [XINPUT, 'click', String(box.x + Math.round(box.w / 2)), String(box.y + Math.round(box.h / 2))]);
  await sleep(800);
  const after = grab();
  // The list is where the screen changed, outside the control itself.
  let [x0, y0, x1, y1] = [after.width, after.height, -1, -1];
  for (let y = 0; y < after.height; y++)
    for (let x = 0; x < after.width; x++) {
      const inside = x >= box.x - 4 && x < box.x + box.w + 4 && y >= box.y - 4 && y < box.y + box.h + 4;
      if (inside || dist(px(before, x, y), px(after, x, y)) < 24) continue;
      [x0, y0, x1, y1] = [Math.min(x0, x), Math.min(y0, y), Math.max(x1, x), Math.max(y1, y)];
    }
  if (x1 < 0) {
    check(false, `${what}: a click opens the list`);
    return;
  }
  const list = { x: x0, y: y0, w: x1 - x0 + 1, h: y1 - y0 + 1 };
  const open = readability(after, list);
  check(luminance(open.ground) < 0.05 && open.ratio >= 4.5, `${what}, open (${list.w}x${list.h} at ${list.x},${list.y}): ground ${open.ground}, text at contrast ${open.ratio.toFixed(1)}`);
  run('/usr/bin/python3', [XINPUT, 'key', 'Escape']);
  await sleep(400);
}

try {
  await wd.waitReady();
  await wd.start(join(bin, 'vorn-ziru-run'), ['--automation']);
  await wd.poll("return document.querySelector('.status-bar .version') !== null && document.querySelector('.tab .name') !== null;", (v) => v === true, 20_000);
  for (const path of [VIDEO, AUDIO]) {
    const added = await wd.invoke('add_local_media', { path });
    if ('err' in added) throw new Error(`add_local_media: ${added.err}`);
  }
  const cards = await wd.poll("return [...document.querySelectorAll('.cell')].map((c) => c.dataset.mediaId);", (v) => v.length === 2, 10_000);
  const [video, audio] = cards;
  // Thumbnails under the panels: a see-through page would show their colours.
  await wd.poll("return [...document.querySelectorAll('.thumb-img')].filter((i) => i.complete && i.naturalWidth > 0).length;", (v) => v >= 1, 20_000);

  await step('symbols of the bay', async () => {
    // Clicked from the page: a click that a loaded machine delivers slowly would count as a
    // long press and open the menu instead. The gestures are the other runs' business.
    const press = (css) => wd.script(`document.querySelector(${JSON.stringify(css)}).click(); return true;`);
    for (const id of [video, audio]) await press(`.cell[data-media-id="${id}"] .thumb`);
    await wd.poll(`return document.querySelectorAll('.card.active').length;`, (v) => v === 2, 5000);
    await press(`.cell[data-media-id="${audio}"] .ctrl-pause`);
    await wd.poll(`return document.querySelector('.cell[data-media-id="${audio}"] .ctrl-pause')?.title;`, (v) => v === 'Resume', 3000);
    // pause and stop of the live video, resume and stop of the paused bed, two loops, the
    // bed's note, Stop All, and the tab bar's info and settings
    await checkIcons('.cell svg.icon, .stop-all svg.icon, .panel-button svg.icon', 'the bay', 10);
  });

  await step('symbols of the clip menu', async () => {
    await wd.script(`const t = document.querySelector('.cell[data-media-id="${video}"] .thumb'); const r = t.getBoundingClientRect();
      t.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.left + 20, clientY: r.top + 20, button: 2 })); return true;`);
    await wd.poll("return document.querySelectorAll('.clip-menu .entry').length;", (v) => v >= 6, 3000);
    await checkIcons('.clip-menu .entry svg.icon', 'the clip menu', 6);
    await wd.keys('\uE00C');
  });

  await step('symbols of the preview', async () => {
    await wd.click(await wd.find('button.manage'));
    await wd.poll("return document.querySelector('.preview .ndi-badge') !== null;", (v) => v === true, 5000);
    // The audition held still, so that its play button keeps one symbol while it is compared.
    await wd.poll("const v = document.querySelector('.preview video'); if (v) v.pause(); return document.querySelector('.preview .play-btn svg')?.dataset.icon;", (v) => v === 'play', 5000);
    await sleep(300);
    await checkIcons('.preview svg.icon', 'the preview', 6);
    await wd.click(await wd.find('button.manage'));
  });

  await step('symbols of the player view', async () => {
    await wd.keys('v');
    await wd.poll("return document.querySelector('.btn.rewind') !== null;", (v) => v === true, 5000);
    await checkIcons('.btn svg.icon', 'the player view', 3);
    await wd.keys('m');
    await wd.poll("return document.querySelector('.stop-all') !== null;", (v) => v === true, 5000);
  });

  await step('panels', async () => {
    await checkOpaque('.panel-button.settings', 'Settings');
    await checkOpaque('.panel-button.info', 'Stream Info');
    await checkOpaque('.panel-button.endpoints', 'Endpoints');
  });

  await step('drop-downs', async () => {
    await checkDropDown('select.columns', 'the Columns selector');
    await wd.click(await wd.find('.panel-button.settings'));
    await wd.poll("return document.querySelector('#encoder') !== null;", (v) => v === true, 5000);
    await sleep(300);
    await checkDropDown('#encoder', 'the Proxy encoder selector');
    await checkDropDown('#codec', 'the Codec selector');
  });
} catch (e) {
  check(false, `the look run: ${e?.message ?? e}`);
} finally {
  await wd.end();
  await endAll([driver.pid, ...readLines(join(bin, 'program.pids')).map(Number)]);
  rmSync(work, { recursive: true, force: true });
}

const failed = results.filter((ok) => !ok).length;
console.log(`ui: ${results.length - failed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
