// The console's shared state: observable stores that every component reads and sets, the
// two derived from the library, and the one kept in the web view's local storage.
import { derived, writable, type Readable, type Writable } from 'svelte/store';
import type { MediaItem, Scene } from './types';

export type View = 'bay' | 'view';

/** The bay's overlay panels, bottom to top. */
export const OVERLAY_ORDER = ['preview', 'settings', 'info', 'endpoints'] as const;
export type OverlayName = (typeof OVERLAY_ORDER)[number];

/** The uppermost open overlay, the only one the operator sees whole; null with none open. */
export function topOverlay(open: Readonly<Record<OverlayName, boolean>>): OverlayName | null {
  for (let i = OVERLAY_ORDER.length - 1; i >= 0; i--) if (open[OVERLAY_ORDER[i]]) return OVERLAY_ORDER[i];
  return null;
}

export const DEFAULT_API_PORT = 7878;
export const IMMEDIATE_MODE_KEY = 'immediateMode';

/** The storage the console persists to; null where the page has none (or may not use it). */
export function pageStorage(): Storage | null {
  try {
    return typeof window === 'undefined' ? null : window.localStorage;
  } catch {
    return null;
  }
}

/**
 * A store bound to one local-storage key: starts with the stored JSON value (a stored text
 * that is not JSON, or not of the default's type, gives the default), writes its value as
 * JSON on every set and once at creation.
 */
export function persistedStore<T extends boolean | number | string>(key: string, initial: T, storage: Storage | null = pageStorage()): Writable<T> {
  let start = initial;
  const stored = read(storage, key);
  if (stored !== null) {
    try {
      const value: unknown = JSON.parse(stored);
      if (typeof value === typeof initial) start = value as T;
    } catch {
      // Not JSON: this console never wrote it; keep the default.
    }
  }
  const store = writable<T>(start);
  store.subscribe((v) => write(storage, key, JSON.stringify(v)));
  return store;
}

function read(storage: Storage | null, key: string): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function write(storage: Storage | null, key: string, text: string) {
  try {
    storage?.setItem(key, text);
  } catch {
    // A full or refused storage leaves the store working in memory.
  }
}

/** The scene named by `id`, or null. */
export function findScene(scenes: readonly Scene[], id: string | null): Scene | null {
  if (id === null) return null;
  return scenes.find((s) => s.id === id) ?? null;
}

/** The scene's items in its card order; ids with no loaded item are skipped. */
export function itemsOfScene(scene: Scene | null, items: readonly MediaItem[]): MediaItem[] {
  if (!scene) return [];
  const byId = new Map(items.map((m) => [m.id, m]));
  const out: MediaItem[] = [];
  for (const id of scene.media_ids) {
    const item = byId.get(id);
    if (item) out.push(item);
  }
  return out;
}

export function createConsoleStores(storage: Storage | null = pageStorage()) {
  const mediaItems = writable<MediaItem[]>([]);
  const scenes = writable<Scene[]>([]);
  const activeSceneId = writable<string | null>(null);
  const activeScene: Readable<Scene | null> = derived([scenes, activeSceneId], ([s, id]) => findScene(s, id));
  const sceneMedia: Readable<MediaItem[]> = derived([activeScene, mediaItems], ([scene, items]) => itemsOfScene(scene, items));
  const previewMode = writable(false);
  const settingsMode = writable(false);
  const infoMode = writable(false);
  const endpointsMode = writable(false);
  const shownOverlay: Readable<OverlayName | null> = derived([previewMode, settingsMode, infoMode, endpointsMode], ([preview, settings, info, endpoints]) =>
    topOverlay({ preview, settings, info, endpoints }),
  );
  return {
    mediaItems,
    scenes,
    activeSceneId,
    activeScene,
    sceneMedia,
    currentView: writable<View>('bay'),
    previewMode,
    settingsMode,
    infoMode,
    endpointsMode,
    shownOverlay,
    currentMediaId: writable<string | null>(null),
    currentAudioId: writable<string | null>(null),
    apiPort: writable(DEFAULT_API_PORT),
    immediateMode: persistedStore<boolean>(IMMEDIATE_MODE_KEY, false, storage),
    playbackState: writable('stopped'),
    playbackPosition: writable(0),
    searchQuery: writable(''),
    filterTags: writable<string[]>([]),
    allTags: writable<string[]>([]),
  };
}

export type ConsoleStores = ReturnType<typeof createConsoleStores>;

/** The page's one set of stores, created when the script loads. */
export const stores: ConsoleStores = createConsoleStores();

export const {
  mediaItems,
  scenes,
  activeSceneId,
  activeScene,
  sceneMedia,
  currentView,
  previewMode,
  settingsMode,
  infoMode,
  endpointsMode,
  shownOverlay,
  currentMediaId,
  currentAudioId,
  apiPort,
  immediateMode,
  playbackState,
  playbackPosition,
  searchQuery,
  filterTags,
  allTags,
} = stores;
