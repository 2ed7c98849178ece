import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/svelte';
import ClipCard, { type CardActions } from './ClipCard.svelte';
import { IDLE_PLAYBACK, type CardPlayback } from '../lib/bay';
import { apiPort, immediateMode } from '../lib/stores';
import { item } from '../lib/test_fixtures';
import type { MediaItem } from '../lib/types';

beforeEach(() => {
  apiPort.set(7878);
  immediateMode.set(false);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

type Props = Partial<CardPlayback> & { item: MediaItem; isEditing?: boolean; held?: boolean };

/** The card's props from the test's: the playback fields go into the card's playback. */
function cardProps({ item, isEditing, held, ...playback }: Props, actions: CardActions) {
  return { item, isEditing, held, playback: { ...IDLE_PLAYBACK, ...playback }, actions };
}

function card(props: Props) {
  // Each action as it was asked for, a card by its id.
  const calls: unknown[][] = [];
  const record =
    (name: string) =>
    (...args: unknown[]) =>
      calls.push([name, ...args.map((a) => (typeof a === 'object' && a !== null && 'kind' in a ? (a as MediaItem).id : a))]);
  const names = ['play', 'stop', 'pause', 'resume', 'scrub', 'volume', 'toggleLoop', 'contextMenu', 'startEdit', 'rename', 'cancelEdit'] as const;
  const actions = Object.fromEntries(names.map((n) => [n, record(n)])) as unknown as CardActions;
  const r = render(ClipCard, { props: cardProps(props, actions) });
  const q = (sel: string) => r.container.querySelector(sel) as HTMLElement | null;
  return { ...r, rerender: (next: Props) => r.rerender(cardProps(next, actions)), calls, q };
}

describe('what the card shows', () => {
  it('counts down to the out point with dim zones, markers and a half strip', () => {
    const { q, container } = card({ item: item('a', { in_marker_secs: 10, out_marker_secs: 40, duration_secs: 60 }), isActive: true, playProgress: 25 / 60 });
    expect(q('.countdown')?.textContent).toBe('00:15');
    expect(q('.countdown')?.classList.contains('scrubbing')).toBe(false);
    expect(q('.dur-badge')?.textContent).toBe('01:00');
    // the strip's picture is twice its width, coloured on the left half: at 50 % it is half full
    expect(q('.fill.play')?.style.backgroundPositionX).toBe('50%');
    const zones = Array.from(container.querySelectorAll<HTMLElement>('.dim-zone')).map((z) => [z.style.marginLeft || '0', z.style.width]);
    expect(zones.map(([l]) => parseFloat(l))).toEqual([0, expect.closeTo(66.67, 2)]);
    expect(parseFloat(zones[0][1])).toBeCloseTo(16.67, 2);
    expect(container.querySelectorAll('.marker')).toHaveLength(2);
    expect(q('.controls-row')).not.toBeNull();
  });

  it('gives a short clip no countdown and no controls, and an unknown duration no badge', async () => {
    const { q, rerender } = card({ item: item('a', { duration_secs: 0.8 }), isActive: true, playProgress: 0.5 });
    expect(q('.countdown')).toBeNull();
    expect(q('.controls-row')).toBeNull();
    expect(q('.dur-badge')?.textContent).toBe('00:00');
    await rerender({ item: item('a', { duration_secs: null }), isActive: true, playProgress: 0 });
    expect([q('.dur-badge'), q('.countdown'), q('.dim-zone')]).toEqual([null, null, null]);
  });

  it('fetches a thumbnail once per address, and again after it is regenerated', async () => {
    const clip = item('a', { thumbnail_path: '/a b/c.jpg', thumbnail_version: 3 });
    const { q, rerender } = card({ item: clip });
    const img = q('img.thumb-img') as HTMLImageElement;
    expect(img.getAttribute('src')).toBe('http://localhost:7878/files/a%20b/c.jpg?v=3');
    expect(img.alt).toBe('clip a');
    await fireEvent.error(img);
    expect(q('img.thumb-img')).toBeNull();
    expect(q('.no-thumb [data-icon]')?.getAttribute('data-icon')).toBe('play');
    await rerender({ item: { ...clip, name: 'renamed' } });
    expect(q('img.thumb-img')).toBeNull();
    await rerender({ item: { ...clip, thumbnail_version: 4 } });
    expect(q('img.thumb-img')?.getAttribute('src')).toBe('http://localhost:7878/files/a%20b/c.jpg?v=4');
  });

  it('layers audio, unavailable, download and proxy looks', () => {
    const { q } = card({ item: item('a', { kind: 'local_audio', available: false, download_progress: 0.3, proxying: true }) });
    expect(q('svg.waveform')?.classList.contains('waveform-overlay')).toBe(false);
    expect(q('.badge-tl [data-icon]')?.getAttribute('data-icon')).toBe('note');
    expect((q('img.unavail') as HTMLImageElement).alt).toBe('unavailable');
    expect(q('img.dl-overlay')?.getAttribute('src')).toBe('/VORN_ziru_download_anim.gif');
    expect(q('.fill.download')?.style.width).toBe('30%');
    expect(q('.fill.proxy')).toBeNull();
    expect(q('.card')?.classList.contains('unavailable')).toBe(true);
  });

  it('marks an active audio card blue and meters its level in the label', () => {
    const { q } = card({ item: item('a', { kind: 'local_audio', thumbnail_path: '/t.jpg' }), isActive: true, audioLevel: 0.25, playProgress: 0.1 });
    expect(q('.card')?.className).toMatch(/active active-audio/);
    expect(q('svg.waveform')?.classList.contains('waveform-overlay')).toBe(true);
    expect(q('.played-dim')).toBeNull();
    expect(q('.label')?.style.background).toContain('25%');
  });

  it('reloads the live still every 100 ms out of sight, and shows each once it arrived', async () => {
    vi.useFakeTimers();
    const { container, rerender } = card({ item: item('a'), isActive: true, playProgress: 0 });
    const stills = () => Array.from(container.querySelectorAll<HTMLImageElement>('img.live-preview'));
    const pending = () => stills().find((img) => img.classList.contains('pending'))!;
    expect(stills().map((img) => img.getAttribute('src'))).toEqual([null, null]);
    await vi.advanceTimersByTimeAsync(100);
    const first = pending().getAttribute('src');
    expect(first).toMatch(/^http:\/\/localhost:7878\/preview\/frame\?t=\d+$/);
    await vi.advanceTimersByTimeAsync(100);
    expect(pending().getAttribute('src')).not.toBe(first);
    await fireEvent.load(pending());
    const shown = stills().find((img) => !img.classList.contains('pending'))!;
    await vi.advanceTimersByTimeAsync(100);
    expect(shown.classList.contains('pending')).toBe(false);
    expect(pending()).not.toBe(shown);
    await rerender({ item: item('a'), isActive: false, playProgress: null });
    expect(stills()).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('what the card does', () => {
  it('fires on release with the primary button only, and opens the menu on a right click', async () => {
    const { q, calls } = card({ item: item('a') });
    const area = q('.thumb')!;
    await fireEvent.pointerDown(area, { button: 2, clientX: 5, clientY: 5 });
    const menu = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 5, clientY: 6 });
    area.dispatchEvent(menu);
    expect(menu.defaultPrevented).toBe(true);
    await fireEvent.pointerDown(area, { button: 0, clientX: 5, clientY: 5 });
    await fireEvent.pointerUp(area);
    await fireEvent.click(area);
    expect(calls.map((c) => c[0])).toEqual(['contextMenu', 'play']);
    expect(calls[0][2]).toBe(menu);
    expect(calls[1]).toEqual(['play', 'a']);
  });

  it('fires on press in Instant mode', async () => {
    immediateMode.set(true);
    const { q, calls } = card({ item: item('a') });
    await fireEvent.pointerDown(q('.thumb')!, { button: 0 });
    expect(calls).toEqual([['play', 'a']]);
    await fireEvent.click(q('.thumb')!);
    expect(calls).toEqual([['play', 'a']]);
  });

  it('pauses, resumes, stops and switches looping without firing', async () => {
    const { q, calls, rerender } = card({ item: item('a', { loop_mode: false }), isActive: true, playProgress: 0.2 });
    const outer = vi.fn();
    document.body.addEventListener('click', outer);
    expect(q('.ctrl-pause')?.title).toBe('Pause');
    await fireEvent.click(q('.ctrl-pause')!);
    await fireEvent.click(q('.ctrl-stop')!);
    expect(q('.loop-btn')?.title).toBe('Loop off');
    await fireEvent.click(q('.loop-btn')!);
    await rerender({ item: item('a', { loop_mode: true }), isActive: true, isPaused: true, playProgress: 0.2 });
    expect([q('.ctrl-pause')?.title, q('.ctrl-pause [data-icon]')?.getAttribute('data-icon'), q('.loop-btn')?.title]).toEqual(['Resume', 'play', 'Loop on']);
    expect(q('.loop-btn')?.classList.contains('loop-on')).toBe(true);
    await fireEvent.click(q('.ctrl-pause')!);
    await fireEvent.click(q('.loop-btn')!);
    expect(calls).toEqual([['pause', 'a'], ['stop', 'a'], ['toggleLoop', 'a', true], ['resume', 'a'], ['toggleLoop', 'a', false]]);
    expect(outer).not.toHaveBeenCalled();
    document.body.removeEventListener('click', outer);
  });

  it('renames once on Enter, cancels on Escape, and a blur after Enter changes nothing', async () => {
    const { q, calls, rerender } = card({ item: item('a', { name: 'Old' }) });
    await fireEvent.dblClick(q('.label-name')!);
    expect(calls).toEqual([['startEdit', 'a']]);
    await rerender({ item: item('a', { name: 'Old' }), isEditing: true });
    await new Promise((r) => setTimeout(r, 0));
    const input = q('input.name-input') as HTMLInputElement;
    expect(input.value).toBe('Old');
    expect(document.activeElement).toBe(input);
    await fireEvent.input(input, { target: { value: 'New name' } });
    const enter = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true });
    input.dispatchEvent(enter);
    await fireEvent.blur(input);
    expect(enter.defaultPrevented).toBe(true);
    expect(calls.slice(1)).toEqual([['rename', 'a', 'New name']]);

    // the bay hands in a fresh record while still renaming: the field starts again
    await rerender({ item: item('a', { name: 'Newer' }), isEditing: true });
    expect(input.value).toBe('Newer');
    const windowKeys = vi.fn();
    window.addEventListener('keydown', windowKeys);
    await fireEvent.keyDown(input, { key: 'Escape' });
    await fireEvent.blur(input);
    window.removeEventListener('keydown', windowKeys);
    expect(calls.slice(2)).toEqual([['cancelEdit']]);
    expect(windowKeys).not.toHaveBeenCalled();
  });
});
