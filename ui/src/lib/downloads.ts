// Downloads that ended without a file. The library's record of a failed download just
// loses its progress, like the record of one never started; the console saw it download,
// so it knows, and the card shows the clip as unavailable until a new download starts.
import { derived, type Readable } from 'svelte/store';
import { mediaItems } from './stores';
import type { MediaItem } from './types';

/** The ids whose download ended without a file, from the records as they come. */
export function failedDownloads(items: Readable<readonly MediaItem[]>): Readable<ReadonlySet<string>> {
  let downloading = new Set<string>();
  let failed: ReadonlySet<string> = new Set();
  return derived(items, (list) => {
    const running = new Set<string>();
    const ended = new Set<string>();
    for (const m of list) {
      if (m.download_progress !== null && m.download_progress !== undefined) running.add(m.id);
      else if (!m.local_path && (downloading.has(m.id) || failed.has(m.id))) ended.add(m.id);
    }
    downloading = running;
    if (ended.size !== failed.size || [...ended].some((id) => !failed.has(id))) failed = ended;
    return failed;
  });
}

/** The records as the cards show them: a failed download's clip is unavailable. */
export function withFailedDownloads(items: MediaItem[], failed: ReadonlySet<string>): MediaItem[] {
  if (failed.size === 0 || !items.some((m) => failed.has(m.id))) return items;
  return items.map((m) => (failed.has(m.id) && m.available ? { ...m, available: false } : m));
}

/** The page's failed downloads, over the whole library. */
export const failedDownloadIds = failedDownloads(mediaItems);
