import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { blockNextClick, CardGestures, CLICK_BLOCK_MS, LONG_PRESS_MS, type GestureInputs } from './gestures';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const AREA = { width: 300, height: 120 };

/** A card's gestures on a 300 x 120 picture, with every callback recorded. */
function card(over: Partial<GestureInputs> = {}) {
  const inputs: GestureInputs = { id: 'c', active: false, immediate: false, duration: 60, position: null, inPoint: 0, volume: 1, ...over };
  const events: unknown[][] = [];
  const blocks: number[] = [];
  const views: unknown[] = [];
  const g = new CardGestures(
    () => inputs,
    () => ({
      onPlay: (id) => events.push(['play', id]),
      onLongPress: (at) => events.push(['menu', at.clientX, at.clientY]),
      onScrub: (id, secs, final) => events.push(['scrub', id, secs, final]),
      onVolume: (id, v) => events.push(['volume', id, v]),
    }),
    {
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
      blockNextClick: (ms) => blocks.push(ms),
      areaSize: () => AREA,
    },
    (v) => views.push(v),
  );
  /** Press at (x, y), move through `path`, wait, release and click as the browser does. */
  const press = (x: number, y: number, path: Array<[number, number]> = [], holdMs = 100) => {
    g.down(x, y);
    for (const [px, py] of path) g.move(px, py);
    vi.advanceTimersByTime(holdMs);
    g.release();
    g.click();
  };
  return { g, inputs, events, blocks, views, press };
}

describe('firing', () => {
  it('fires once on release in the normal mode', () => {
    const c = card();
    c.g.down(10, 10);
    expect(c.events).toEqual([]);
    vi.advanceTimersByTime(LONG_PRESS_MS - 1);
    c.g.release();
    c.g.click();
    expect(c.events).toEqual([['play', 'c']]);
  });

  it('opens the menu after a 500 ms hold, fires nothing and blocks the next click', () => {
    const c = card();
    c.press(40, 30, [[45, 36]], LONG_PRESS_MS);
    expect(c.events).toEqual([['menu', 40, 30]]);
    expect(c.blocks).toEqual([CLICK_BLOCK_MS]);
    // the flag went with that click: the next press fires again
    c.press(40, 30);
    expect(c.events.at(-1)).toEqual(['play', 'c']);
  });

  it('gives up the long press after more than 10 px on either axis', () => {
    for (const move of [[51, 10], [40, 21]] as Array<[number, number]>) {
      const c = card({ duration: null });
      c.press(40, 10, [move], LONG_PRESS_MS + 100);
      expect(c.events).toEqual([['play', 'c']]);
    }
    const c = card({ duration: null });
    c.press(40, 10, [[50, 20]], LONG_PRESS_MS);
    expect(c.events).toEqual([['menu', 40, 10]]);
  });

  it('fires on press only in Instant mode, with no long press', () => {
    const c = card({ immediate: true });
    c.g.down(10, 10);
    expect(c.events).toEqual([['play', 'c']]);
    vi.advanceTimersByTime(2000);
    c.g.release();
    c.g.click();
    expect(c.events).toEqual([['play', 'c']]);
    expect(c.blocks).toEqual([]);
  });

  it('only fires or opens the menu when the duration is unknown', () => {
    const c = card({ duration: null, active: true });
    expect(c.g.down(0, 0)).toBe(false);
    c.g.move(0, -60);
    c.g.move(200, -60);
    c.g.release();
    c.g.click();
    expect(c.events).toEqual([['play', 'c']]);
  });
});

describe('drags', () => {
  it('on an inactive card: sideways is no scrub and still fires; 7 px vertical sets the volume', () => {
    const side = card();
    side.press(100, 50, [[110, 51], [120, 52]]);
    expect(side.events).toEqual([['play', 'c']]);

    const vertical = card({ volume: 0.5 });
    vertical.press(100, 50, [[100, 57]]);
    expect(vertical.events).toEqual([['volume', 'c', 0.5 - 7 / 120]]);
  });

  it('scrubs an active 60 s card across the full width, clamped, then one final call', () => {
    const c = card({ active: true, position: 0 });
    expect(c.g.down(0, 50)).toBe(true);
    c.g.move(150, 50);
    c.g.move(300, 50);
    c.g.move(450, 60);
    expect(c.g.view).toEqual({ mode: 'scrub', scrubPosition: 60, liveVolume: null });
    c.g.release();
    c.g.click();
    expect(c.events).toEqual([
      ['scrub', 'c', 30, false],
      ['scrub', 'c', 60, false],
      ['scrub', 'c', 60, false],
      ['scrub', 'c', 60, true],
    ]);
    expect(c.g.view).toEqual({ mode: 'none', scrubPosition: null, liveVolume: null });
  });

  it('scrubs from the position, else from the in point, never below 0', () => {
    const playing = card({ active: true, position: 20, inPoint: 5 });
    playing.press(100, 50, [[50, 50]]);
    expect(playing.events).toEqual([['scrub', 'c', 10, false], ['scrub', 'c', 10, true]]);

    const notYet = card({ active: true, inPoint: 5 });
    notYet.press(100, 50, [[0, 50]]);
    expect(notYet.events).toEqual([['scrub', 'c', 0, false], ['scrub', 'c', 0, true]]);
  });

  it('takes a diagonal move past 6 px sideways as a scrub on an active card', () => {
    const c = card({ active: true, position: 0 });
    c.press(0, 0, [[7, 40]]);
    expect(c.events.map((e) => e[0])).toEqual(['scrub', 'scrub']);
  });

  it('raises the volume from 0.5 to 1.0 over half the height, no further, and sends no final call', () => {
    const c = card({ active: true, volume: 0.5 });
    c.g.down(100, 100);
    c.g.move(100, 40);
    expect(c.g.view.liveVolume).toBe(1);
    c.g.move(100, -200);
    c.g.move(100, 100);
    expect(c.events).toEqual([['volume', 'c', 1], ['volume', 'c', 1], ['volume', 'c', 0.5]]);
    c.g.release();
    c.g.click();
    expect(c.events).toHaveLength(3);
    expect(c.g.view.liveVolume).toBeNull();
  });

  it('never opens the menu once a drag began', () => {
    const c = card({ volume: 0.5 });
    c.press(100, 100, [[100, 93]], LONG_PRESS_MS * 2);
    expect(c.events.map((e) => e[0])).toEqual(['volume']);
  });

  it('has no timer left after dispose', () => {
    const c = card();
    c.g.down(0, 0);
    c.g.dispose();
    vi.advanceTimersByTime(LONG_PRESS_MS * 2);
    expect(c.events).toEqual([]);
  });
});

describe('click blocker', () => {
  it('eats the next click anywhere within 700 ms, and only that one', () => {
    const seen: string[] = [];
    const onClick = () => seen.push('click');
    document.body.addEventListener('click', onClick);
    blockNextClick(window, CLICK_BLOCK_MS);
    const first = new MouseEvent('click', { bubbles: true, cancelable: true });
    document.body.dispatchEvent(first);
    expect(first.defaultPrevented).toBe(true);
    document.body.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    expect(seen).toEqual(['click']);

    blockNextClick(window, CLICK_BLOCK_MS);
    vi.advanceTimersByTime(CLICK_BLOCK_MS);
    document.body.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    expect(seen).toEqual(['click', 'click']);
    document.body.removeEventListener('click', onClick);
  });
});
