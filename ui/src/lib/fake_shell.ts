// A stand-in for the shell's page interface, for tests: records calls, answers from a
// table, and delivers events to what listens.
import type { VornEvent } from './bridge';

type Answer = { ok: unknown } | { err: unknown };

export class FakeShell {
  calls: Array<{ cmd: string; args?: Record<string, unknown> }> = [];
  answers = new Map<string, Answer>();
  listeners = new Map<string, Set<(e: VornEvent) => void>>();
  appVersion = '0.5.1';

  install(): this {
    const invoke = (cmd: string, args?: Record<string, unknown>) => {
      this.calls.push({ cmd, args });
      const a = this.answers.get(cmd) ?? { err: `Command ${cmd} not found` };
      return 'ok' in a ? Promise.resolve(a.ok) : Promise.reject(a.err);
    };
    const listen = (event: string, handler: (e: VornEvent) => void) => {
      let set = this.listeners.get(event);
      if (!set) this.listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set!.delete(handler);
    };
    const version = () => Promise.resolve(this.appVersion);
    Object.defineProperty(window, '__vorn', { value: { invoke, listen, version }, configurable: true });
    return this;
  }

  emit(event: string, payload: unknown) {
    for (const h of Array.from(this.listeners.get(event) ?? [])) h({ event, payload });
  }

  static remove() {
    Object.defineProperty(window, '__vorn', { value: undefined, configurable: true });
  }
}
