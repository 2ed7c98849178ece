import { describe, expect, it } from 'vitest';
import { get, writable } from 'svelte/store';
import { failedDownloads, withFailedDownloads } from './downloads';
import { item } from './test_fixtures';
import type { MediaItem } from './types';

describe('failed downloads', () => {
  it('marks a download that ended without a file until a new one starts or a file arrives', () => {
    const link = (over: Partial<MediaItem>) => item('d', { kind: 'you_tube', local_path: null, download_progress: null, ...over });
    const items = writable<MediaItem[]>([link({}), item('v')]);
    const failed = failedDownloads(items);
    const seen: string[][] = [];
    const stop = failed.subscribe((s) => seen.push([...s]));
    // never seen downloading: nothing to say
    items.set([link({ download_progress: 0.4 }), item('v')]);
    items.set([link({}), item('v')]);
    items.set([link({ name: 'renamed' }), item('v')]);
    items.set([link({ download_progress: 0 })]); // a retry
    items.set([link({ local_path: '/m/d.mp4' })]);
    stop();
    expect(seen).toEqual([[], [], ['d'], ['d'], [], []]);
    expect(get(failed).size).toBe(0);
  });

  it('hands the cards the failed clip as unavailable, the others as they are', () => {
    const list = [item('a'), item('d')];
    expect(withFailedDownloads(list, new Set())).toBe(list);
    expect(withFailedDownloads(list, new Set(['x']))).toBe(list);
    const shown = withFailedDownloads(list, new Set(['d']));
    expect(shown[0]).toBe(list[0]);
    expect(shown[1]).toEqual({ ...list[1], available: false });
  });
});
