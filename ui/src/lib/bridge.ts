// The console's one way to the back end: the shell's page interface (window.__vorn),
// typed. Components call these functions, never the shell itself.

export interface VornEvent<T = unknown> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;

interface ShellBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: VornEvent) => void): Unlisten;
  version(): Promise<string>;
}

declare global {
  interface Window {
    __vorn?: ShellBridge;
  }
}

/** Files dropped onto the window: payload {paths: absolute file paths}. */
export const FILE_DROP_EVENT = 'file-drop';

const NO_SHELL = 'the console is not running in its window';

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

// An argument the console does not want to send is left out; null is sent as null.
function withoutUndefined(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(args)) if (v !== undefined) out[k] = v;
  return out;
}

function shell(): ShellBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__vorn;
}

/**
 * Invokes a back-end command with one object of camelCase arguments. Resolves with the
 * command's JSON result; rejects with the command's error text (a string).
 */
export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const s = shell();
  if (!s) throw NO_SHELL;
  try {
    return (await s.invoke(cmd, args === undefined ? undefined : withoutUndefined(args))) as T;
  } catch (e) {
    throw errorText(e);
  }
}

/** Listens to a named back-end event; resolves with the function that stops listening. */
export async function listen<T = unknown>(event: string, handler: (event: VornEvent<T>) => void): Promise<Unlisten> {
  const s = shell();
  if (!s) throw NO_SHELL;
  return s.listen(event, handler as (event: VornEvent) => void);
}

/** The application's version ("0.5.1"). */
export async function version(): Promise<string> {
  const s = shell();
  if (!s) throw NO_SHELL;
  return s.version();
}

/** Files dropped onto the window, as their absolute paths. */
export function onFileDrop(handler: (paths: string[]) => void): Promise<Unlisten> {
  return listen<{ paths?: unknown }>(FILE_DROP_EVENT, (e) => {
    const paths = Array.isArray(e.payload?.paths) ? e.payload.paths.filter((p): p is string => typeof p === 'string') : [];
    if (paths.length > 0) handler(paths);
  });
}
