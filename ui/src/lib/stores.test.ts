import { beforeEach, describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { createConsoleStores, persistedStore, IMMEDIATE_MODE_KEY } from './stores';
import { item, scene } from './test_fixtures';

describe('derived library stores', () => {
  it('keeps the scene order and drops ids without an item', () => {
    const s = createConsoleStores(null);
    s.mediaItems.set([item('a'), item('b'), item('c')]);
    s.scenes.set([scene('s1', ['c', 'ghost', 'a', 'c']), scene('s2', ['b'])]);
    s.activeSceneId.set('s1');
    expect(get(s.activeScene)?.id).toBe('s1');
    expect(get(s.sceneMedia).map((m) => m.id)).toEqual(['c', 'a', 'c']);
    s.activeSceneId.set('s2');
    expect(get(s.sceneMedia).map((m) => m.id)).toEqual(['b']);
  });

  it.each([
    ['no active id', null],
    ['an id that names no scene', 'gone'],
  ])('with %s there is no active scene and no scene media', (_what, id) => {
    const s = createConsoleStores(null);
    s.mediaItems.set([item('a')]);
    s.scenes.set([scene('s1', ['a'])]);
    s.activeSceneId.set(id);
    expect(get(s.activeScene)).toBeNull();
    expect(get(s.sceneMedia)).toEqual([]);
  });

  it('starts with the initial values', () => {
    const s = createConsoleStores(null);
    expect([get(s.currentView), get(s.apiPort), get(s.playbackState), get(s.playbackPosition), get(s.immediateMode)]).toEqual([
      'bay',
      7878,
      'stopped',
      0,
      false,
    ]);
  });
});

describe('immediateMode in local storage', () => {
  beforeEach(() => localStorage.clear());

  it('writes the default on the first run and reads a set value back after a reload', () => {
    const first = createConsoleStores(localStorage);
    expect(localStorage.getItem(IMMEDIATE_MODE_KEY)).toBe('false');
    first.immediateMode.set(true);
    expect(localStorage.getItem(IMMEDIATE_MODE_KEY)).toBe('true');
    expect(get(createConsoleStores(localStorage).immediateMode)).toBe(true);
  });

  it.each(['tru', '', '{', '1', '"true"', 'null'])('a stored %j starts with the default', (text) => {
    localStorage.setItem(IMMEDIATE_MODE_KEY, text);
    expect(get(persistedStore<boolean>(IMMEDIATE_MODE_KEY, false, localStorage))).toBe(false);
    expect(localStorage.getItem(IMMEDIATE_MODE_KEY)).toBe('false');
  });

  it('works in memory where the storage refuses', () => {
    const refusing = {
      getItem: () => {
        throw new Error('SecurityError');
      },
      setItem: () => {
        throw new Error('QuotaExceededError');
      },
    } as unknown as Storage;
    const s = persistedStore<boolean>('k', false, refusing);
    s.set(true);
    expect(get(s)).toBe(true);
  });
});
