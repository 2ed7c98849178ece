// A stand-in for the shell's page interface (window.__vorn), for the unit tests and, bundled
// into the page, for the browser tests. It keeps the shell's contract: arguments and
// answers travel as JSON text, a rejection is the error text, listen answers its unlisten
// at once. It records every call, answers from a script per command (a value, an error,
// or a held promise the test settles later), and emit() drives the listeners.

type Handler = (e: { event: string; payload: unknown }) => void;
type Scripted = { json: string } | { error: unknown } | { hold: true };
type Held = { resolve: (v: unknown) => void; reject: (e: unknown) => void };

export class FakeShell {
  /** Every invocation as [command, arguments as they arrived]. */
  calls: Array<[string, Record<string, unknown>]> = [];
  /** The JSON text of every invocation, as the page posts it to the shell. */
  posted: string[] = [];
  appVersion = '0.5.1';
  /** Called with each invocation as it arrives (for timing from outside). */
  onCall: ((cmd: string) => void) | null = null;

  private defaults = new Map<string, Scripted>();
  private queued = new Map<string, Scripted[]>();
  private held = new Map<string, Held[]>();
  private listeners = new Map<string, Set<Handler>>();

  /** Every call of `cmd` answers `value` (sent as JSON text, as the shell does). */
  answer(cmd: string, value: unknown): this {
    this.defaults.set(cmd, { json: JSON.stringify(value ?? null) });
    return this;
  }

  /** Every call of `cmd` answers this JSON text (for large prepared answers). */
  answerJson(cmd: string, json: string): this {
    this.defaults.set(cmd, { json });
    return this;
  }

  /** Every call of `cmd` is rejected with `error`. */
  fail(cmd: string, error: unknown): this {
    this.defaults.set(cmd, { error });
    return this;
  }

  /** Every call of `cmd` waits until release() or releaseError(). */
  hold(cmd: string): this {
    this.defaults.set(cmd, { hold: true });
    return this;
  }

  /** The next calls of `cmd` take these answers in turn, then the default again. */
  next(cmd: string, ...answers: Array<{ value: unknown } | { error: unknown } | 'hold'>): this {
    const q = this.queued.get(cmd) ?? [];
    for (const a of answers) {
      if (a === 'hold') q.push({ hold: true });
      else if ('value' in a) q.push({ json: JSON.stringify(a.value ?? null) });
      else q.push({ error: a.error });
    }
    this.queued.set(cmd, q);
    return this;
  }

  /** Answers the oldest (or the newest) held call of `cmd`; false when none waits. */
  release(cmd: string, value: unknown, which: 'oldest' | 'newest' = 'oldest'): boolean {
    const list = this.held.get(cmd);
    const h = which === 'oldest' ? list?.shift() : list?.pop();
    if (!h) return false;
    h.resolve(JSON.parse(JSON.stringify(value ?? null)));
    return true;
  }

  releaseError(cmd: string, error: unknown): boolean {
    const h = this.held.get(cmd)?.shift();
    if (!h) return false;
    h.reject(error);
    return true;
  }

  heldCount(cmd: string): number {
    return this.held.get(cmd)?.length ?? 0;
  }

  /** The names of the calls made so far, in order. */
  names(): string[] {
    return this.calls.map(([c]) => c);
  }

  callsOf(cmd: string): Array<Record<string, unknown>> {
    return this.calls.filter(([c]) => c === cmd).map(([, a]) => a);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  /** Sends an event to the page's listeners; the payload travels as JSON, like the shell's. */
  emit(event: string, payload?: unknown) {
    const set = this.listeners.get(event);
    if (!set) return;
    const text = payload === undefined ? '' : JSON.stringify(payload);
    for (const h of Array.from(set)) {
      try {
        h({ event, payload: text === '' ? undefined : JSON.parse(text) });
      } catch (e) {
        console.error('[fake shell] listener of', event, 'failed:', e);
      }
    }
  }

  private invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    let message: string;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(e instanceof Error ? e.message : String(e));
    }
    this.posted.push(message);
    const wire = JSON.parse(message) as { cmd: string; args: Record<string, unknown> };
    this.calls.push([wire.cmd, wire.args]);
    this.onCall?.(wire.cmd);
    const scripted = this.queued.get(cmd)?.shift() ?? this.defaults.get(cmd) ?? { error: `Command ${cmd} not found` };
    if ('hold' in scripted) {
      return new Promise((resolve, reject) => {
        const list = this.held.get(cmd) ?? [];
        list.push({ resolve, reject });
        this.held.set(cmd, list);
      });
    }
    if ('error' in scripted) return Promise.reject(scripted.error);
    return Promise.resolve(JSON.parse(scripted.json));
  }

  private listen(event: string, handler: Handler): () => void {
    const name = String(event);
    let set = this.listeners.get(name);
    if (!set) this.listeners.set(name, (set = new Set()));
    const entry: Handler = (e) => handler(e);
    set.add(entry);
    return () => void set.delete(entry);
  }

  install(win: Window = window): this {
    const bridge = {
      invoke: (cmd: string, args?: Record<string, unknown>) => this.invoke(cmd, args),
      listen: (event: string, handler: Handler) => this.listen(event, handler),
      version: () => Promise.resolve(this.appVersion),
    };
    Object.defineProperty(win, '__vorn', { value: bridge, configurable: true });
    return this;
  }

  static remove(win: Window = window) {
    Object.defineProperty(win, '__vorn', { value: undefined, configurable: true });
  }
}
