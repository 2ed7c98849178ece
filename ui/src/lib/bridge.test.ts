import { afterEach, describe, expect, it, vi } from 'vitest';
import { FILE_DROP_EVENT, invoke, listen, onFileDrop, version } from './bridge';
import { api } from './commands';
import { EVENT_NAMES, onEvent } from './events';
import { FakeShell } from './fake_shell';

afterEach(() => FakeShell.remove());

describe('invoke', () => {
  it('passes the command and its arguments and resolves with the result', async () => {
    const shell = new FakeShell().install();
    shell.answer('play_to_ndi', null).answer('get_full_state', { scenes: [], media: [] });
    await expect(invoke('play_to_ndi', { id: 'a', startSecs: 1.5 })).resolves.toBeNull();
    await expect(invoke('get_full_state')).resolves.toEqual({ scenes: [], media: [] });
    expect(shell.calls).toEqual([
      ['play_to_ndi', { id: 'a', startSecs: 1.5 }],
      ['get_full_state', {}],
    ]);
  });

  it('leaves undefined arguments out and sends null as null', async () => {
    const shell = new FakeShell().install();
    shell.answer('play_to_ndi', null).answer('webhook_fire', null);
    await api.playToNdi({ id: 'x', startSecs: undefined });
    await api.webhookFire({ event: 'start', clipId: null });
    expect(shell.posted).toEqual([
      '{"cmd":"play_to_ndi","args":{"id":"x"}}',
      '{"cmd":"webhook_fire","args":{"event":"start","clipId":null}}',
    ]);
  });

  it.each([
    ['a text', 'media not found', 'media not found'],
    ['an Error', new Error('invalid invoke message'), 'invalid invoke message'],
    ['anything else', 42, '42'],
  ])('rejects with the error text when the shell rejects with %s', async (_kind, raw, text) => {
    const shell = new FakeShell().install();
    shell.fail('x', raw);
    await expect(invoke('x')).rejects.toBe(text);
  });

  it('rejects a command the back end does not know with its text', async () => {
    new FakeShell().install();
    await expect(api.takeScreenshot({ id: 'm' })).rejects.toBe('Command take_screenshot not found');
  });

  it('rejects with a text outside the window instead of throwing', async () => {
    FakeShell.remove();
    await expect(invoke('get_full_state')).rejects.toBe('the console is not running in its window');
    await expect(version()).rejects.toBe('the console is not running in its window');
  });

  it('wraps every back-end command once', () => {
    const names = new Set<string>();
    const shell = new FakeShell().install();
    for (const f of Object.values(api)) void (f as (a?: unknown) => Promise<unknown>)({ id: 'i' }).catch(() => {});
    for (const [c] of shell.calls) names.add(c);
    expect(names.size).toBe(61); // the 60 back-end commands and take_screenshot
    expect(shell.calls.length).toBe(61);
  });
});

describe('events', () => {
  it('delivers payloads until unlistened', async () => {
    const shell = new FakeShell().install();
    const seen: unknown[] = [];
    const off = await listen<number>('kvq-audio-level', (e) => seen.push(e.payload));
    shell.emit('kvq-audio-level', 0.5);
    shell.emit('other', 1);
    off();
    shell.emit('kvq-audio-level', 0.7);
    expect(seen).toEqual([0.5]);
  });

  it('hands a typed listener the payload alone, also an absent one', async () => {
    const shell = new FakeShell().install();
    const seen: unknown[] = [];
    await onEvent('api-stop', (p) => seen.push(p));
    await onEvent('api-play', (p) => seen.push(p?.id));
    shell.emit('api-stop');
    shell.emit('api-play', { id: 'm1', audioOnly: false, startSecs: 0 });
    expect(seen).toEqual([undefined, 'm1']);
    expect(EVENT_NAMES).toHaveLength(12);
  });

  it('hands dropped files to the handler as paths', async () => {
    const shell = new FakeShell().install();
    const handler = vi.fn();
    const off = await onFileDrop(handler);
    shell.emit(FILE_DROP_EVENT, { paths: ['/clips/a b.mp4', 7, '/clips/c.wav'] });
    shell.emit(FILE_DROP_EVENT, { paths: [] });
    shell.emit(FILE_DROP_EVENT, null);
    off();
    shell.emit(FILE_DROP_EVENT, { paths: ['/late.mp4'] });
    expect(handler.mock.calls).toEqual([[['/clips/a b.mp4', '/clips/c.wav']]]);
  });

  it('answers the version', async () => {
    new FakeShell().install();
    await expect(version()).resolves.toBe('0.5.1');
  });
});
