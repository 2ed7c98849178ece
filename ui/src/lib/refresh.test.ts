import { afterEach, describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { api } from './commands';
import { FakeShell } from './fake_shell';
import { createRefresh } from './refresh';
import { createConsoleStores } from './stores';
import { fullState, item, scene } from './test_fixtures';

afterEach(() => FakeShell.remove());

function setup() {
  const shell = new FakeShell().install();
  const stores = createConsoleStores(null);
  return { shell, stores, refresh: createRefresh(stores, api) };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('refresh', () => {
  it('loads the library, then the tags', async () => {
    const { shell, stores, refresh } = setup();
    shell.answer('get_full_state', fullState([item('a')], [scene('s', ['a'])], 's', 9000)).answer('get_all_tags', ['A', 'b']);
    await refresh();
    expect(shell.names()).toEqual(['get_full_state', 'get_all_tags']);
    expect(get(stores.sceneMedia).map((m) => m.id)).toEqual(['a']);
    expect([get(stores.activeSceneId), get(stores.apiPort), get(stores.allTags)]).toEqual(['s', 9000, ['A', 'b']]);
  });

  it.each([
    ['rejected', (s: FakeShell) => s.fail('get_full_state', 'not implemented yet: get_full_state')],
    ['without scenes', (s: FakeShell) => s.answer('get_full_state', { media: [], active_scene_id: null, api_port: 1 })],
    ['without media', (s: FakeShell) => s.answer('get_full_state', { scenes: [], active_scene_id: null, api_port: 1 })],
    ['not an object', (s: FakeShell) => s.answer('get_full_state', 'nope')],
  ])('keeps every store and asks no tags when the state is %s', async (_what, script) => {
    const { shell, stores, refresh } = setup();
    shell.answer('get_full_state', fullState([item('a')], [scene('s', ['a'])])).answer('get_all_tags', ['t']);
    await refresh();
    script(shell);
    shell.calls = [];
    await refresh();
    expect(shell.names()).toEqual(['get_full_state']);
    expect(get(stores.mediaItems).map((m) => m.id)).toEqual(['a']);
    expect(get(stores.scenes).map((s) => s.id)).toEqual(['s']);
    expect(get(stores.allTags)).toEqual(['t']);
  });

  it('empties the tags when they fail', async () => {
    const { shell, stores, refresh } = setup();
    shell.answer('get_full_state', fullState([], [scene('s')])).answer('get_all_tags', ['t']);
    await refresh();
    shell.fail('get_all_tags', 'boom');
    await refresh();
    expect(get(stores.allTags)).toEqual([]);
  });

  it('runs one at a time: a refresh asked during another ends with the newer library', async () => {
    const { shell, stores, refresh } = setup();
    shell.hold('get_full_state').answer('get_all_tags', []);
    const first = refresh();
    const second = refresh();
    const third = refresh(); // joins the waiting one
    await settle();
    expect(shell.heldCount('get_full_state')).toBe(1);
    shell.release('get_full_state', fullState([item('old')], [scene('s', ['old'])]));
    await first;
    await settle();
    expect(shell.heldCount('get_full_state')).toBe(1);
    shell.release('get_full_state', fullState([item('new')], [scene('s', ['new'])]));
    await Promise.all([second, third]);
    expect(shell.callsOf('get_full_state')).toHaveLength(2);
    expect(get(stores.sceneMedia).map((m) => m.id)).toEqual(['new']);
  });

  it('answers a caller only after a refresh that began after its call', async () => {
    const { shell, stores, refresh } = setup();
    shell.hold('get_full_state').answer('get_all_tags', []);
    void refresh();
    await settle();
    let done = false;
    const late = refresh().then(() => (done = true));
    shell.release('get_full_state', fullState([item('stale')], [scene('s', ['stale'])]));
    await settle();
    expect(done).toBe(false);
    shell.release('get_full_state', fullState([item('fresh')], [scene('s', ['fresh'])]));
    await late;
    expect(get(stores.mediaItems).map((m) => m.id)).toEqual(['fresh']);
  });
});
