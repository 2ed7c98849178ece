import { afterEach, describe, expect, it, vi } from 'vitest';
import { FILE_DROP_EVENT, invoke, listen, onFileDrop, version } from './bridge';
import { FakeShell } from './fake_shell';

afterEach(() => FakeShell.remove());

describe('invoke', () => {
  it('passes the command and its arguments and resolves with the result', async () => {
    const shell = new FakeShell().install();
    shell.answers.set('play_to_ndi', { ok: null });
    shell.answers.set('get_full_state', { ok: { scenes: [], media: [] } });
    await expect(invoke('play_to_ndi', { id: 'a', startSecs: 1.5 })).resolves.toBeNull();
    await expect(invoke('get_full_state')).resolves.toEqual({ scenes: [], media: [] });
    expect(shell.calls).toEqual([
      { cmd: 'play_to_ndi', args: { id: 'a', startSecs: 1.5 } },
      { cmd: 'get_full_state', args: undefined },
    ]);
  });

  it.each([
    ['a text', 'media not found', 'media not found'],
    ['an Error', new Error('invalid invoke message'), 'invalid invoke message'],
    ['anything else', 42, '42'],
  ])('rejects with the error text when the shell rejects with %s', async (_kind, raw, text) => {
    const shell = new FakeShell().install();
    shell.answers.set('x', { err: raw });
    await expect(invoke('x')).rejects.toBe(text);
  });

  it('rejects with a text outside the window instead of throwing', async () => {
    FakeShell.remove();
    await expect(invoke('get_full_state')).rejects.toBe('the console is not running in its window');
    await expect(version()).rejects.toBe('the console is not running in its window');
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
