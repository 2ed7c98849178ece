import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { get } from 'svelte/store';
import AppShell from './AppShell.svelte';
import { FakeShell } from '../lib/fake_shell';
import { clearMessages, closeMessages, messages } from '../lib/messages';
import { currentView } from '../lib/stores';
import { fullState, item, scene } from '../lib/test_fixtures';

let shell: FakeShell;

function backEnd() {
  shell = new FakeShell().install();
  shell
    .answer('get_full_state', fullState([item('a')], [scene('s1', ['a'])]))
    .answer('get_all_tags', [])
    .answer('list_pending_clients', [])
    .answer('preflight_check', []);
  return shell;
}

/** Waits (on real timeouts, also while intervals are faked) until `cond` holds. */
async function until(cond: () => boolean) {
  for (let i = 0; i < 200 && !cond(); i++) await new Promise((r) => setTimeout(r, 5));
  expect(cond()).toBe(true);
}

/** Mounts the console and waits until its start-up has run through. */
async function mount() {
  render(AppShell);
  await until(() => shell.names().includes('preflight_check') && shell.listenerCount('confirm-exit-jobs') === 1);
  await new Promise((r) => setTimeout(r, 0));
}

beforeEach(() => {
  backEnd();
  currentView.set('bay');
});
afterEach(() => {
  cleanup();
  closeMessages();
  clearMessages();
  FakeShell.remove();
  vi.useRealTimers();
});

// The bay asks, apart from the start-up, whether the NDI output runs.
const NDI_ASKS = ['get_settings', 'get_stream_info'];

describe('start-up', () => {
  it('loads, polls, listens, then checks the set-up; earlier notices are not seen', async () => {
    shell.hold('get_full_state');
    shell.answer('preflight_check', [{ source: 'Setup', severity: 'warning', message: 'yt-dlp not found.\nFix: install it' }]);
    render(AppShell);
    await waitFor(() => expect(shell.heldCount('get_full_state')).toBe(1));
    shell.emit('vorn-notify', { source: 'OBS', severity: 'info', message: 'too early' });
    shell.release('get_full_state', fullState([], [scene('s1')]));
    await waitFor(() => expect(shell.names()).toContain('preflight_check'));
    expect(shell.names().filter((n) => !NDI_ASKS.includes(n))).toEqual(['get_full_state', 'get_all_tags', 'list_pending_clients', 'preflight_check']);
    shell.emit('vorn-notify', { source: 'OBS', severity: 'info', message: 'seen' });
    await waitFor(() => expect(get(messages).map((m) => m.message)).toEqual(['yt-dlp not found.\nFix: install it', 'seen']));
    // the set-up warning opened the log and holds it
    expect(await screen.findByText('Messages (2)')).toBeTruthy();
  });

  it('starts with empty stores when the first refresh fails and refreshes on media-updated', async () => {
    shell.fail('get_full_state', 'not implemented yet: get_full_state');
    await mount();
    shell.answer('get_full_state', fullState([item('b')], [scene('s1', ['b'])]));
    shell.calls = [];
    shell.emit('media-updated', 'b');
    await waitFor(() => expect(shell.names()).toEqual(['get_full_state', 'get_all_tags']));
  });

  it('stops listening and polling when torn down', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    await mount();
    cleanup();
    expect(['media-updated', 'vorn-notify', 'confirm-exit-jobs'].map((e) => shell.listenerCount(e))).toEqual([0, 0, 0]);
    shell.calls = [];
    currentView.set('view');
    await vi.advanceTimersByTimeAsync(5000);
    expect(shell.calls).toEqual([]);
  });

  it('asks for the waiting clients every 2 s', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    await mount();
    shell.calls = [];
    await vi.advanceTimersByTimeAsync(6000);
    // the bay's own output status poll runs on the same period
    expect(shell.names().filter((n) => n !== 'get_output_status' && !NDI_ASKS.includes(n))).toEqual(['list_pending_clients', 'list_pending_clients', 'list_pending_clients']);
  });
});

describe('keys and pasting', () => {
  it('"v" opens the player view and "m" returns, but not from a field', async () => {
    await mount();
    await fireEvent.keyDown(window, { key: 'v' });
    expect(await screen.findByTitle('Media Bay (M)')).toBeTruthy();
    await fireEvent.keyDown(window, { key: 'm' });
    await waitFor(() => expect(screen.queryByTitle('Media Bay (M)')).toBeNull());
    const field = document.body.appendChild(document.createElement('input'));
    await fireEvent.keyDown(field, { key: 'v' });
    expect(get(currentView)).toBe('bay');
    field.remove();
  });

  it('never lets the web view show its own context menu', async () => {
    await mount();
    const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.body.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(true);
  });

  function paste(text: string, target: EventTarget = document.body) {
    const e = new Event('paste', { bubbles: true, cancelable: true });
    Object.defineProperty(e, 'clipboardData', { value: { getData: (kind: string) => (kind === 'text/plain' ? text : '') } });
    target.dispatchEvent(e);
    return e;
  }

  it('adds a pasted link and refreshes; plain text and pastes into fields do nothing', async () => {
    shell.answer('add_remote_media', item('new', { kind: 'remote_video' }));
    await mount();
    shell.calls = [];
    expect(paste('plain text').defaultPrevented).toBe(false);
    const field = document.body.appendChild(document.createElement('textarea'));
    expect(paste('https://x.test/in-field', field).defaultPrevented).toBe(false);
    field.remove();
    expect(shell.calls).toEqual([]);
    expect(paste('  https://x.test/v  ').defaultPrevented).toBe(true);
    await waitFor(() => expect(shell.names()).toEqual(['add_remote_media', 'get_full_state', 'get_all_tags']));
    expect(shell.calls[0][1]).toEqual({ url: 'https://x.test/v' });
  });

  it('still refreshes when the link is refused', async () => {
    shell.fail('add_remote_media', 'not implemented yet: add_remote_media');
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    await mount();
    shell.calls = [];
    paste('https://x.test/v');
    await waitFor(() => expect(shell.names()).toEqual(['add_remote_media', 'get_full_state', 'get_all_tags']));
    expect(logged).toHaveBeenCalledWith('[add_remote_media]', 'not implemented yet: add_remote_media');
    logged.mockRestore();
  });
});

describe('access prompt', () => {
  it('denies a client, polls at once and shows the rest; a failed poll hides the prompt', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    shell.answer('list_pending_clients', ['192.0.2.5', '192.0.2.6']).answer('deny_client', null);
    await mount();
    expect(await screen.findByText('New client(s) requesting API access')).toBeTruthy();
    shell.answer('list_pending_clients', ['192.0.2.6']);
    shell.calls = [];
    await fireEvent.click(screen.getAllByText('Deny')[0]);
    await until(() => shell.calls.length === 2);
    expect(shell.calls).toEqual([['deny_client', { ip: '192.0.2.5' }], ['list_pending_clients', {}]]);
    await until(() => screen.queryByText('192.0.2.5') === null);
    expect(screen.getByText('192.0.2.6')).toBeTruthy();
    shell.fail('list_pending_clients', 'boom');
    await vi.advanceTimersByTimeAsync(2000);
    await until(() => screen.queryByText('New client(s) requesting API access') === null);
  });

  it('approves with the row address', async () => {
    shell.answer('list_pending_clients', ['2001:db8::1']).answer('approve_client', null);
    await mount();
    await fireEvent.click(await screen.findByText('Allow'));
    await waitFor(() => expect(shell.callsOf('approve_client')).toEqual([{ ip: '2001:db8::1' }]));
  });
});

describe('exit question', () => {
  const question = () => document.querySelector('[aria-labelledby="exit-jobs-title"] .body')?.textContent ?? null;

  it('words the count, reopens after Cancel and ignores a count of 0', async () => {
    await mount();
    shell.emit('confirm-exit-jobs', 1);
    await waitFor(() =>
      expect(question()).toBe('1 background job is still running (proxy / download / thumbnail). Kill them and quit, leave them running and quit, or cancel?'),
    );
    await fireEvent.click(screen.getByText('Cancel'));
    await waitFor(() => expect(question()).toBeNull());
    shell.emit('confirm-exit-jobs', 3);
    await waitFor(() => expect(question()).toMatch(/^3 background jobs are still running/));
    shell.emit('confirm-exit-jobs', 0);
    await waitFor(() => expect(question()).toBeNull());
    for (const bad of [-1, 'x', null, {}]) shell.emit('confirm-exit-jobs', bad);
    await Promise.resolve();
    expect(question()).toBeNull();
  });

  it.each([
    ['Leave running', false],
    ['Kill and quit', true],
  ])('"%s" quits with kill %s and stays open when the quit is refused', async (label, kill) => {
    shell.fail('quit_app', 'not implemented yet: quit_app');
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    await mount();
    shell.emit('confirm-exit-jobs', 2);
    await fireEvent.click(await screen.findByText(label));
    await waitFor(() => expect(shell.callsOf('quit_app')).toEqual([{ kill }]));
    await waitFor(() => expect(logged).toHaveBeenCalledWith('[quit_app]', 'not implemented yet: quit_app'));
    expect(question()).toMatch(/^2 background jobs/);
    logged.mockRestore();
  });
});
