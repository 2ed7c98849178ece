import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { api } from './commands';
import { FakeShell } from './fake_shell';
import { every, pendingClientsPoller, playbackPollTick, PLAYBACK_POLL_MS } from './polls';
import { createConsoleStores } from './stores';

let shell: FakeShell;
beforeEach(() => {
  vi.useFakeTimers();
  shell = new FakeShell().install();
});
afterEach(() => {
  vi.useRealTimers();
  FakeShell.remove();
});

describe('playback poll', () => {
  function start() {
    const stores = createConsoleStores(null);
    const stop = every(PLAYBACK_POLL_MS, playbackPollTick(stores, api));
    return { stores, stop };
  }

  it('asks nothing in the bay and position then state every 250 ms in the view', async () => {
    shell.answer('get_playback_position', 12.5).answer('get_playback_state', 'paused');
    const { stores, stop } = start();
    await vi.advanceTimersByTimeAsync(1000);
    expect(shell.calls).toEqual([]);
    stores.currentView.set('view');
    await vi.advanceTimersByTimeAsync(1000);
    expect(shell.names()).toEqual(Array(4).fill(['get_playback_position', 'get_playback_state']).flat());
    expect([get(stores.playbackPosition), get(stores.playbackState)]).toEqual([12.5, 'paused']);
    stop();
  });

  it('skips its turns while a position answer is held back', async () => {
    shell.hold('get_playback_position').answer('get_playback_state', 'playing');
    const { stores, stop } = start();
    stores.currentView.set('view');
    await vi.advanceTimersByTimeAsync(1000);
    expect(shell.names()).toEqual(['get_playback_position']);
    shell.release('get_playback_position', 3);
    await vi.advanceTimersByTimeAsync(0);
    expect(get(stores.playbackPosition)).toBe(3);
    stop();
  });

  it.each([
    ['null and an empty state', { value: null }, { value: '' }],
    ['failures', { error: 'not implemented yet: get_playback_position' }, { error: 'x' }],
    ['wrong types', { value: '5' }, { value: 7 }],
  ])('keeps its stores on %s', async (_what, position, state) => {
    shell.next('get_playback_position', position).next('get_playback_state', state);
    const { stores, stop } = start();
    stores.playbackPosition.set(4);
    stores.currentView.set('view');
    await vi.advanceTimersByTimeAsync(PLAYBACK_POLL_MS);
    expect([get(stores.playbackPosition), get(stores.playbackState)]).toEqual([4, 'stopped']);
    stop();
  });
});

describe('pending clients', () => {
  it('hands on the list, an empty one on failure, and lets the newest call win', async () => {
    const lists: string[][] = [];
    const poll = pendingClientsPoller(api, (l) => lists.push(l));
    shell.answer('list_pending_clients', ['192.0.2.5', 3, '192.0.2.6']);
    await poll();
    shell.fail('list_pending_clients', 'boom');
    await poll();
    shell.hold('list_pending_clients');
    const older = poll();
    const newer = poll();
    await vi.advanceTimersByTimeAsync(0);
    // the newer call answers first; the older, staler answer is dropped
    expect(shell.heldCount('list_pending_clients')).toBe(2);
    shell.release('list_pending_clients', ['new'], 'newest');
    await newer;
    shell.release('list_pending_clients', ['old']);
    await older;
    expect(lists).toEqual([['192.0.2.5', '192.0.2.6'], [], ['new']]);
  });
});
