// The browser tests' rig: the production build served from 127.0.0.1, a stand-in for the
// remote-control server's file and still routes, headless Chromium driven by
// playwright-core, and the same fake shell as the unit tests, put into the page before
// the console's script runs.
import { build } from 'esbuild';
import { createReadStream, mkdirSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const UI_DIR = resolve(here, '..');
export const DIST_DIR = join(UI_DIR, 'dist');
/** Screenshots for review (no pixel checks). */
export const SHOTS_DIR = join(UI_DIR, 'test-results', 'e2e');

const CHROMIUM = process.env.VORN_CHROMIUM ?? '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-proxy-server',
];

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.gif': 'image/gif',
  '.jpg': 'image/jpeg',
  '.ttf': 'font/ttf',
  '.mp4': 'video/mp4',
  '.m4a': 'audio/mp4',
  '.wav': 'audio/wav',
};
const typeOf = (path) => TYPES[extname(path).toLowerCase()] ?? 'application/octet-stream';

function listen(server) {
  return new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => ok(server.address().port));
  });
}

function isFile(path) {
  try {
    return statSync(path).isFile();
  } catch {
    return false;
  }
}

/** Serves the console's build the way the shell serves its embedded files. */
export async function serveConsole(root = DIST_DIR) {
  const server = createServer((req, res) => {
    let path;
    try {
      path = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/\/$/, '');
    } catch {
      path = '';
    }
    const candidates = [path || '/index.html', `${path}.html`, `${path}/index.html`, '/index.html'];
    const file = candidates.map((p) => join(root, p)).find((p) => p.startsWith(root) && isFile(p));
    res.writeHead(200, { 'content-type': typeOf(file), 'cache-control': 'no-store' });
    createReadStream(file).pipe(res);
  });
  const port = await listen(server);
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) };
}

// A 16 x 9 dark JPEG: the live still of an idle output.
const STILL = Buffer.from(
  '/9j/4AAQSkZJRgABAgAAAQABAAD//gAQTGF2YzU5LjM3LjEwMAD/2wBDAAgUFBcUFxsbGxsbGyAeICEhISAgICAhISEkJCQqKiokJCQhISQkKCgqKi4vLisrKisvLzIyMjw8OTlGRkhWVmf/xABLAAEBAAAAAAAAAAAAAAAAAAAABwEBAAAAAAAAAAAAAAAAAAAAABABAAAAAAAAAAAAAAAAAAAAABEBAAAAAAAAAAAAAAAAAAAAAP/AABEIAAgAEAMBIgACEQADEQD/2gAMAwEAAhEDEQA/AI8AD//Z',
  'base64',
);

/** One "bytes=" range of a file of `size` bytes: [start, end], null for the whole file, 'bad' when unsatisfiable. */
export function parseRange(header, size) {
  if (!header) return null;
  const m = /^bytes=(\d*)-(\d*)$/.exec(header.trim());
  if (!m || (m[1] === '' && m[2] === '')) return header.includes(',') ? null : 'bad';
  let start;
  let end;
  if (m[1] === '') {
    const n = Number(m[2]);
    if (n === 0) return 'bad';
    start = Math.max(0, size - n);
    end = size - 1;
  } else {
    start = Number(m[1]);
    end = m[2] === '' ? size - 1 : Math.min(Number(m[2]), size - 1);
  }
  return start > end || start >= size ? 'bad' : [start, end];
}

/**
 * A stand-in for the remote-control server's console routes on 127.0.0.1: "/files" with
 * each segment decoded (files under `root`, single byte ranges) and "/preview/frame".
 * `requests` lists every request path as it arrived.
 */
export async function serveFiles(root) {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(req.url);
    const url = new URL(req.url, 'http://x');
    const headers = {
      'access-control-allow-origin': '*',
      'access-control-expose-headers': 'content-range, accept-ranges, content-length',
      'cache-control': 'no-store',
    };
    if (url.pathname === '/preview/frame') {
      res.writeHead(200, { ...headers, 'content-type': 'image/jpeg', 'content-length': STILL.length });
      res.end(STILL);
      return;
    }
    if (!url.pathname.startsWith('/files/')) {
      res.writeHead(404, headers).end();
      return;
    }
    let segments;
    try {
      segments = url.pathname.slice('/files/'.length).split('/').map(decodeURIComponent);
    } catch {
      res.writeHead(400, headers).end();
      return;
    }
    if (segments.some((s) => s === '..' || s.includes('/'))) {
      res.writeHead(403, headers).end();
      return;
    }
    const file = join(root, ...segments);
    if (!isFile(file)) {
      res.writeHead(404, headers).end();
      return;
    }
    const size = statSync(file).size;
    const range = parseRange(req.headers.range, size);
    const base = { ...headers, 'content-type': typeOf(file), 'accept-ranges': 'bytes' };
    if (range === 'bad') {
      res.writeHead(416, { ...base, 'content-range': `bytes */${size}` }).end();
    } else if (range) {
      const [start, end] = range;
      res.writeHead(206, { ...base, 'content-range': `bytes ${start}-${end}/${size}`, 'content-length': end - start + 1 });
      createReadStream(file, { start, end }).pipe(res);
    } else {
      res.writeHead(200, { ...base, 'content-length': size });
      createReadStream(file).pipe(res);
    }
  });
  const port = await listen(server);
  return { port, requests, close: () => new Promise((r) => server.close(r)) };
}

let fakeScript;
/** The fake shell bundled into one script that installs it as window.__vorn and window.__fake. */
export async function fakeShellScript() {
  if (!fakeScript) {
    const out = await build({
      stdin: {
        contents: "import { FakeShell } from './src/lib/fake_shell';\nwindow.__fake = new FakeShell().install(window);\n",
        resolveDir: UI_DIR,
        loader: 'ts',
      },
      bundle: true,
      format: 'iife',
      target: 'es2022',
      write: false,
      logLevel: 'silent',
    });
    fakeScript = out.outputFiles[0].text;
  }
  return fakeScript;
}

/** Headless Chromium; playwright-core gives each launch a fresh profile of its own. */
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    env: { ...process.env, LANG: 'en_US.UTF-8' },
  });
  return { browser, close: () => browser.close() };
}

/**
 * Opens the console in a fresh page with the fake shell. `script(fake)` runs in the page
 * before the console's own script (it receives the fake and `arg`), to set answers.
 */
export async function openConsole(browser, consoleUrl, { script, arg, clock = false, viewport = { width: 1280, height: 800 } } = {}) {
  const context = await browser.newContext({ viewport, locale: 'en-US' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (clock) await page.clock.install({ time: new Date('2025-03-01T10:00:00') });
  await page.addInitScript({ content: await fakeShellScript() });
  if (script) await page.addInitScript(`(${script})(window.__fake, ${JSON.stringify(arg ?? null)});`);
  await page.goto(consoleUrl);
  return { page, context, errors };
}

export function calls(page) {
  return page.evaluate(() => window.__fake.calls);
}

export function emit(page, name, payload) {
  return page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]);
}

export async function screenshot(page, name) {
  mkdirSync(SHOTS_DIR, { recursive: true });
  await page.screenshot({ path: join(SHOTS_DIR, `${name}.png`) });
}
