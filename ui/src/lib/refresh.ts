// Reloading the library into the stores. Refreshes are serialised: one runs, at most one
// waits, and every caller resolves after a refresh that began after its call. Events come
// in bursts and each answer can be megabytes; overlapping loads would let a late, older
// answer overwrite a newer one.
import { getContext, setContext } from 'svelte';
import { api, type Api } from './commands';
import type { ConsoleStores } from './stores';
import type { FullState } from './types';

export type Refresh = () => Promise<void>;

export const REFRESH_CONTEXT_KEY = 'refresh';

type RefreshStores = Pick<ConsoleStores, 'mediaItems' | 'scenes' | 'activeSceneId' | 'apiPort' | 'allTags'>;
type RefreshBackend = Pick<Api, 'getFullState' | 'getAllTags'>;

function isFullState(v: unknown): v is FullState {
  if (typeof v !== 'object' || v === null) return false;
  const s = v as Partial<FullState>;
  return Array.isArray(s.media) && Array.isArray(s.scenes);
}

function isPort(v: unknown): v is number {
  return typeof v === 'number' && Number.isInteger(v) && v > 0 && v < 65536;
}

export function createRefresh(stores: RefreshStores, backend: RefreshBackend = api): Refresh {
  async function load(): Promise<void> {
    let state: unknown;
    try {
      state = await backend.getFullState();
    } catch {
      return; // the console keeps showing the last library it loaded
    }
    if (!isFullState(state)) return;
    stores.mediaItems.set(state.media);
    stores.scenes.set(state.scenes);
    stores.activeSceneId.set(typeof state.active_scene_id === 'string' ? state.active_scene_id : null);
    if (isPort(state.api_port)) stores.apiPort.set(state.api_port);

    let tags: unknown = [];
    try {
      tags = await backend.getAllTags();
    } catch {
      tags = [];
    }
    stores.allTags.set(Array.isArray(tags) ? tags.filter((t): t is string => typeof t === 'string') : []);
  }

  let running: Promise<void> | null = null;
  let queued: Promise<void> | null = null;

  function start(): Promise<void> {
    const p: Promise<void> = load()
      .catch((e) => console.error('[refresh]', e))
      .finally(() => {
        if (running === p) running = null;
      });
    running = p;
    return p;
  }

  return () => {
    if (queued) return queued;
    if (!running) return start();
    queued = running.then(() => {
      queued = null;
      return start();
    });
    return queued;
  };
}

/** Hands the refresh to every component below the caller. */
export function provideRefresh(refresh: Refresh) {
  setContext(REFRESH_CONTEXT_KEY, refresh);
}

/** The refresh of the root view. */
export function useRefresh(): Refresh {
  const refresh = getContext<Refresh | undefined>(REFRESH_CONTEXT_KEY);
  if (!refresh) throw new Error('no refresh in this component tree');
  return refresh;
}
