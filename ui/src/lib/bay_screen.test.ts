import { describe, expect, it, vi } from 'vitest';
import {
  addDroppedFiles,
  afterPaint,
  autoscrollStep,
  droppedUrl,
  filterItems,
  firstHttpLine,
  GRID_GAP_PX,
  GRID_PAD_PX,
  GRID_PRESETS,
  GRID_ROW_PX,
  gridWindow,
  presetIndex,
  previewChoice,
} from './bay_screen';
import { apiStartUri, clampMenu, infoLines, menuEntries } from './clip_menu';
import { outputBadges } from './badges';
import { reorderIds, ReorderDrag, CARD_DRAG_PX, TAB_DRAG_PX } from './reorder';
import { itemCountText, newSceneName, togglePanel } from './scene_tabs';
import { item, scene } from './test_fixtures';
import { writable, get } from 'svelte/store';
import type { OutputStatus } from './types';

describe('reorder', () => {
  it.each([
    ['A', 'C', ['B', 'C', 'A', 'D']],
    ['D', 'B', ['A', 'D', 'B', 'C']],
    ['B', 'A', ['B', 'A', 'C', 'D']],
    ['A', 'D', ['B', 'C', 'D', 'A']],
  ])('%s dropped on %s', (dragged, target, want) => {
    expect(reorderIds(['A', 'B', 'C', 'D'], dragged, target)).toEqual(want);
  });

  it('has no order for a drop on itself or an unknown id', () => {
    expect(reorderIds(['A', 'B'], 'A', 'A')).toBeNull();
    expect(reorderIds(['A', 'B'], 'A', 'Z')).toBeNull();
    expect(reorderIds(['A', 'B'], 'Z', 'A')).toBeNull();
  });

  it('starts a card drag at 6 px on either axis and a tab drag at 5 px sideways only', () => {
    const card = new ReorderDrag(CARD_DRAG_PX, 'xy');
    card.press('A', 100, 100);
    expect(card.move(105, 105, 'B')).toBe(false);
    expect(card.release()).toBeNull();
    expect(card.takeClick()).toBe(false);
    card.press('A', 100, 100);
    expect(card.move(100, 106, 'B')).toBe(true);
    expect(card.move(100, 140, 'A')).toBe(false);
    expect(card.targetId).toBeNull(); // over itself: no target
    card.move(100, 160, 'C');
    expect(card.release()).toEqual({ dragged: 'A', target: 'C' });
    expect(card.takeClick()).toBe(true);
    expect(card.takeClick()).toBe(false);

    const tab = new ReorderDrag(TAB_DRAG_PX, 'x');
    tab.press('s1', 10, 10);
    tab.move(14, 40, 's2');
    expect(tab.release()).toBeNull();
    expect(tab.takeClick()).toBe(false); // a 4 px move still selects
    tab.press('s1', 10, 10);
    expect(tab.move(15, 10, 's2')).toBe(true);
    expect(tab.release()).toEqual({ dragged: 's1', target: 's2' });
    expect(tab.takeClick()).toBe(true);
  });

  it('a cancelled drag does not swallow the next gesture', () => {
    const d = new ReorderDrag(CARD_DRAG_PX, 'xy');
    d.press('A', 0, 0);
    d.move(50, 0, null);
    d.release(); // no click follows (cancel)
    d.press('A', 0, 0);
    d.release();
    expect(d.takeClick()).toBe(false);
  });
});

describe('grid', () => {
  it('marks the preset by columns and rows, never by label', () => {
    expect(GRID_PRESETS.map((p) => p.label)).toEqual(['8', '6', '4', '4']);
    expect(presetIndex(scene('s', [], { grid_cols: 4, grid_rows: 2 }))).toBe(3);
    expect(presetIndex(scene('s', [], { grid_cols: 4, grid_rows: 3 }))).toBe(2);
    expect(presetIndex(scene('s', [], { grid_cols: 5, grid_rows: 5 }))).toBe(-1);
    expect(presetIndex(null)).toBe(0);
  });

  it('filters by name in either case and by every tag', () => {
    const items = [item('a', { name: 'Big Intro', tags: ['news', 'live'] }), item('b', { name: 'outro', tags: ['News'] }), item('c', { name: 'BIGGER', tags: ['Music'] })];
    const ids = (q: string, t: string[]) => filterItems(items, q, t).map((m) => m.id);
    expect(ids('', [])).toEqual(['a', 'b', 'c']);
    expect(ids('big', [])).toEqual(['a', 'c']);
    expect(ids('BIG', ['news'])).toEqual(['a']);
    expect(ids('', ['news', 'live'])).toEqual(['a']);
    // Library tags keep the case they were given; the filter's are lower-case.
    expect(ids('', ['news'])).toEqual(['a', 'b']);
    expect(ids('', ['music'])).toEqual(['c']);
    expect(ids('', ['news', 'music'])).toEqual([]);
    expect(ids('zzz', [])).toEqual([]);
  });

  it('takes the first http line of dropped text and the trimmed url-dropped payload', () => {
    expect(firstHttpLine('#c\r\nhttps://a/\r\n')).toBe('https://a/');
    expect(firstHttpLine('file:///x\n  http://b/  \nhttp://c/')).toBe('http://b/');
    expect(firstHttpLine('ftp://c')).toBeNull();
    expect(firstHttpLine('')).toBeNull();
    expect(droppedUrl('  http://b/ ')).toBe('http://b/');
    expect(droppedUrl('ftp://c')).toBeNull();
    expect(droppedUrl(null)).toBeNull();
    expect(droppedUrl(42)).toBeNull();
  });

  it('opens the preview on the live video, else the earliest audio clip, else the last fired', () => {
    const clocks = new Map([
      ['x', 5],
      ['y', 1],
    ]);
    expect(previewChoice('v', clocks, 'z')).toBe('v');
    expect(previewChoice(null, clocks, 'z')).toBe('x');
    expect(previewChoice(null, new Map(), 'z')).toBe('z');
    expect(previewChoice(null, new Map(), null)).toBeNull();
  });

  it('autoscrolls faster the nearer the pointer is to an edge', () => {
    expect(autoscrollStep(100, 100, 700)).toBe(-12);
    expect(autoscrollStep(130, 100, 700)).toBe(-6);
    expect(autoscrollStep(400, 100, 700)).toBe(0);
    expect(autoscrollStep(670, 100, 700)).toBe(6);
    expect(autoscrollStep(720, 100, 700)).toBe(12);
  });

  it.each([
    ['the top of a long grid', 0, 940, 1000, 8, [0, 56]],
    ['ten rows down', 6 + 10 * 164, 940, 1000, 8, [72, 136]],
    ['a grid shorter than the view', 0, 940, 10, 8, [0, 10]],
    ['an offset past the end of a list that just shrank', 15000, 940, 143, 8, [88, 143]],
    ['a grid not measured yet', 0, null, 1000, 4, [0, 44]],
    ['no cards', 300, 940, 0, 8, [0, 0]],
  ] as const)('draws the cards near the view: %s', (_, top, height, count, cols, range) => {
    expect(gridWindow(top, height, count, cols)).toEqual(range);
  });

  it('draws every card that the view shows, at any offset and size', () => {
    const pitch = GRID_ROW_PX + GRID_GAP_PX;
    const missed: string[] = [];
    for (const [count, cols, height] of [
      [1000, 8, 940],
      [37, 6, 300],
      [5, 4, 100],
    ]) {
      const content = 2 * GRID_PAD_PX + Math.ceil(count / cols) * pitch - GRID_GAP_PX;
      for (let top = 0; top <= content - height; top += 7) {
        const [from, to] = gridWindow(top, height, count, cols);
        for (let i = 0; i < count; i++) {
          const y = GRID_PAD_PX + Math.floor(i / cols) * pitch;
          const seen = y < top + height && y + GRID_ROW_PX > top;
          if (seen && !(from <= i && i < to)) missed.push(`${count}/${cols}/${height}: card ${i} at ${top}`);
        }
      }
    }
    expect(missed).toEqual([]);
  });

  it('adds dropped files in order and refreshes once; a failure ends the drop', async () => {
    const refresh = vi.fn(() => Promise.resolve());
    const added: string[] = [];
    const add = (p: string) => (added.push(p), p === '/b' ? Promise.reject('media not found') : Promise.resolve(null));
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    await addDroppedFiles(['/a', '/c', '/d'], add, refresh);
    expect(added).toEqual(['/a', '/c', '/d']);
    expect(refresh).toHaveBeenCalledTimes(1);
    added.length = 0;
    await addDroppedFiles(['/a', '/b', '/c'], add, refresh);
    expect(added).toEqual(['/a', '/b']);
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(err).toHaveBeenCalledWith('[add_local_media]', 'media not found');
    err.mockRestore();
  });
});

describe('context menu and info dialog', () => {
  const labels = (m: ReturnType<typeof item>) => menuEntries(m).map((e) => `${e.icon} ${e.label}`);

  it('offers entries by kind and path', () => {
    expect(labels(item('a'))).toEqual(['picture Regenerate Thumbnail', 'gear Regenerate Proxy', 'info Info', 'copy Copy API URI', 'pencil Rename', 'close Remove from Scene']);
    expect(labels(item('y', { kind: 'you_tube' }))).toContain('download Re-download');
    const bare = labels(item('y', { kind: 'vimeo', local_path: null }));
    expect(bare).toContain('download Download');
    expect(bare).not.toContain('picture Regenerate Thumbnail');
    expect(labels(item('p', { kind: 'remote_video', local_path: null, proxy_path: '/p.mp4' }))).toContain('gear Regenerate Proxy');
  });

  it('keeps the menu 6 px inside the window', () => {
    const [W, H, w, h] = [1280, 800, 190, 220];
    const x = clampMenu(W - 5, w, W);
    const y = clampMenu(H - 5, h, H);
    expect(x + w).toBe(W - 6);
    expect(y + h).toBe(H - 6);
    expect(clampMenu(100, w, W)).toBe(100);
    expect(clampMenu(10, 900, 800)).toBe(6); // taller than the window: stays at the top margin
  });

  it('copies the start address on the api port', () => {
    expect(apiStartUri(7878, 'abc')).toBe('http://localhost:7878/start/abc');
  });

  it('formats the info lines', () => {
    const lines = (over: Parameters<typeof item>[1]) => Object.fromEntries(infoLines(item('a', over)));
    expect(lines({ fps_num: 30000, fps_den: 1001 })['Original Resolution']).toBe('1920x1080 (fps: 29.97)');
    expect(lines({ fps_num: 25, fps_den: 1 })['Original Resolution']).toBe('1920x1080 (fps: 25)');
    expect(lines({ fps_num: 50, fps_den: 0 })['Original Resolution']).toBe('1920x1080 (fps: 50)');
    expect(lines({ fps_num: null })['Original Resolution']).toBe('1920x1080');
    expect(lines({ width: 0 })).not.toHaveProperty('Original Resolution');
    expect(lines({ tags: [] }).Tags).toBe('--');
    expect(lines({ tags: ['a', 'b'] }).Tags).toBe('a, b');
    expect(lines({ kind: 'you_tube' }).Kind).toBe('youtube');
    expect(lines({ duration_secs: 125.9 }).Duration).toBe('2m 5s');
    expect(lines({ duration_secs: 0 })).not.toHaveProperty('Duration');
    expect(lines({ source: '' })).not.toHaveProperty('Origin');
    expect(lines({ proxy_path: 'C:\\px\\a_proxy.mp4' }).Proxy).toBe('a_proxy.mp4');
  });
});

describe('output badges', () => {
  const status = (over: Partial<OutputStatus>): OutputStatus => ({
    shm_available: true,
    kvq_video_receivers: 0,
    kvq_audio_receivers: 0,
    kvq_shm_receivers: 0,
    ndi_available: false,
    shm_latency_ms: null,
    udp_latency_ms: null,
    ...over,
  });

  it('shows SHM only when shared memory exists, with latency texts', () => {
    expect(outputBadges(status({ shm_available: false })).map((b) => b.label)).toEqual(['UDP', 'NDI']);
    const [shm, udp, ndi] = outputBadges(status({ kvq_video_receivers: 2, udp_latency_ms: 12, kvq_shm_receivers: 1, shm_latency_ms: 3, ndi_available: true }));
    expect(udp).toEqual({ label: 'UDP', lit: true, text: 'UDP 12ms', title: 'UDP receivers: 2 · 12ms (RTT/2)' });
    expect(shm).toEqual({ label: 'SHM', lit: true, text: 'SHM 3ms', title: 'SHM receivers: 1 · 3ms one-way' });
    expect(ndi).toEqual({ label: 'NDI', lit: false, text: 'NDI', title: 'NDI output' });
    expect(outputBadges(status({}), true)[2]).toEqual({ label: 'NDI', lit: true, text: 'NDI', title: 'NDI output' });
    const [idleShm, idleUdp] = outputBadges(status({ udp_latency_ms: 9 }));
    expect(idleShm).toMatchObject({ lit: false, text: 'SHM', title: 'SHM receivers: 0' });
    expect(idleUdp).toMatchObject({ lit: false, text: 'UDP', title: 'UDP receivers: 0 · 9ms (RTT/2)' });
    expect(outputBadges(null)).toEqual([]);
  });
});

describe('scene tabs', () => {
  it('names the new scene and words the question', () => {
    expect(newSceneName(3)).toBe('Scene 4');
    expect(itemCountText(1)).toBe('It contains 1 item.');
    expect(itemCountText(2)).toBe('It contains 2 items.');
  });

  it('opening a panel closes the others; closing one touches nothing else', () => {
    const s = { preview: writable(true), settings: writable(false), info: writable(true), endpoints: writable(false) };
    togglePanel(s, 'settings', false);
    expect([get(s.preview), get(s.settings), get(s.info), get(s.endpoints)]).toEqual([false, true, false, false]);
    s.endpoints.set(true);
    togglePanel(s, 'settings', true);
    expect([get(s.preview), get(s.settings), get(s.info), get(s.endpoints)]).toEqual([false, false, false, true]);
  });
});

describe('afterPaint', () => {
  it('runs what was asked before a frame together once it is drawn, and a later ask after the next', () => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'setTimeout'] });
    try {
      const ran: string[] = [];
      afterPaint(() => ran.push('gone'));
      afterPaint(() => ran.push('named'));
      const cancel = afterPaint(() => ran.push('cancelled'));
      cancel();
      vi.advanceTimersToNextFrame();
      // the frame's own callbacks are done; this ask follows a change that frame did not draw
      afterPaint(() => ran.push('later'));
      expect(ran).toEqual([]);
      vi.advanceTimersByTime(1);
      expect(ran).toEqual(['gone', 'named']);
      vi.advanceTimersToNextFrame();
      vi.advanceTimersByTime(1);
      expect(ran).toEqual(['gone', 'named', 'later']);
    } finally {
      vi.useRealTimers();
    }
  });
});
