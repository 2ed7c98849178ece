// A small W3C WebDriver client over Node's fetch, enough to drive the program through
// Debian's WebKitWebDriver: sessions, script, elements, pointer and key actions, screenshots.

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export class WebDriverError extends Error {
  constructor(what, value) {
    super(`${what}: ${value?.error ?? ''} ${value?.message ?? JSON.stringify(value)}`.slice(0, 400));
    this.value = value;
  }
}

export class WebDriver {
  constructor(port) {
    this.base = `http://127.0.0.1:${port}`;
    this.session = null;
  }

  async call(method, path, body, timeoutMs = 30_000) {
    const res = await fetch(this.base + path, {
      method,
      headers: { 'content-type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
    const text = await res.text();
    const reply = text ? JSON.parse(text) : {};
    if (!res.ok) throw new WebDriverError(`${method} ${path}`, reply.value);
    return reply.value;
  }

  async waitReady(limitMs = 10_000) {
    const deadline = Date.now() + limitMs;
    while (Date.now() < deadline) {
      try {
        if ((await this.call('GET', '/status', undefined, 2000))?.ready) return true;
      } catch {
        // not listening yet
      }
      await sleep(50);
    }
    return false;
  }

  async start(binary, args, timeoutMs = 40_000) {
    const caps = { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } } };
    const value = await this.call('POST', '/session', caps, timeoutMs);
    this.session = value.sessionId;
    return value;
  }

  async end() {
    if (!this.session) return;
    const id = this.session;
    this.session = null;
    await this.call('DELETE', `/session/${id}`, undefined, 20_000).catch(() => {});
  }

  s(method, path, body, timeoutMs) {
    return this.call(method, `/session/${this.session}${path}`, body, timeoutMs);
  }

  script(body, ...args) {
    return this.s('POST', '/execute/sync', { script: body, args });
  }

  asyncScript(body, ...args) {
    return this.s('POST', '/execute/async', { script: body, args });
  }

  /** `window.__vorn.invoke` in the page: {ok: value} or {err: text}. */
  invoke(cmd, args) {
    return this.asyncScript(
      `const done = arguments[arguments.length - 1];
       window.__vorn.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v }), (e) => done({ err: String(e) }));`,
      cmd,
      args,
    );
  }

  /** Runs `body` (a script returning a value) until `until(value)` holds or time is up. */
  async poll(body, until, limitMs = 10_000, ...args) {
    const deadline = Date.now() + limitMs;
    let value;
    for (;;) {
      value = await this.script(body, ...args);
      if (until(value) || Date.now() >= deadline) return value;
      await sleep(50);
    }
  }

  async find(css) {
    const value = await this.s('POST', '/element', { using: 'css selector', value: css });
    return value[ELEMENT];
  }

  click(id) {
    return this.s('POST', `/element/${id}/click`, {});
  }

  async clear(id) {
    await this.s('POST', `/element/${id}/clear`, {});
  }

  type(id, text) {
    return this.s('POST', `/element/${id}/value`, { text });
  }

  rect(id) {
    return this.s('GET', `/element/${id}/rect`);
  }

  /** A left-button drag through `points` ([x, y] in the viewport), pausing `stepMs` between. */
  async drag(points, stepMs = 30) {
    const [first, ...rest] = points;
    const actions = [
      { type: 'pointerMove', duration: 0, x: Math.round(first[0]), y: Math.round(first[1]) },
      { type: 'pointerDown', button: 0 },
      ...rest.map(([x, y]) => ({ type: 'pointerMove', duration: stepMs, x: Math.round(x), y: Math.round(y) })),
      { type: 'pointerUp', button: 0 },
    ];
    await this.s('POST', '/actions', {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }],
    });
    await this.s('DELETE', '/actions');
  }

  /** Key presses (single characters or WebDriver key codes such as '\uE00D' for Space). */
  async keys(...keys) {
    const actions = keys.flatMap((k) => [
      { type: 'keyDown', value: k },
      { type: 'keyUp', value: k },
    ]);
    await this.s('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
  }

  navigate(url) {
    return this.s('POST', '/url', { url });
  }

  async screenshot() {
    return Buffer.from(await this.s('GET', '/screenshot'), 'base64');
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
