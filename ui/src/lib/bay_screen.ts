// The media bay's screen side as plain decisions: which cards show, the column presets,
// media dropped on the grid, the preview toggle's choice and the drag's autoscroll.
import type { MediaItem, Scene } from './types';

export const DEFAULT_GRID_COLS = 8;
export const DEFAULT_GRID_ROWS = 4;
export const OUTPUT_POLL_MS = 2000;

export interface GridPreset {
  label: string;
  cols: number;
  rows: number;
}

/** The "Columns" choices, keyed by their index: two share the label "4". */
export const GRID_PRESETS: readonly GridPreset[] = [
  { label: '8', cols: 8, rows: 4 },
  { label: '6', cols: 6, rows: 3 },
  { label: '4', cols: 4, rows: 3 },
  { label: '4', cols: 4, rows: 2 },
];

/** The index of the preset matching the scene's grid, or -1 (none marked). */
export function presetIndex(scene: Pick<Scene, 'grid_cols' | 'grid_rows'> | null): number {
  const cols = scene?.grid_cols ?? DEFAULT_GRID_COLS;
  const rows = scene?.grid_rows ?? DEFAULT_GRID_ROWS;
  return GRID_PRESETS.findIndex((p) => p.cols === cols && p.rows === rows);
}

/**
 * The cards shown: the name holds the search text and the tags every filter tag, both in
 * either case (the filter's tags and the library's keep the case they were given).
 */
export function filterItems(items: readonly MediaItem[], query: string, tags: readonly string[]): MediaItem[] {
  const q = query.toLowerCase();
  if (q === '' && tags.length === 0) return items.slice();
  const wanted = tags.map((t) => t.toLowerCase());
  return items.filter((m) => (q === '' || m.name.toLowerCase().includes(q)) && (wanted.length === 0 || hasTags(m.tags, wanted)));
}

function hasTags(own: readonly string[], wanted: readonly string[]): boolean {
  return wanted.every((t) => own.some((o) => o === t || o.toLowerCase() === t));
}

export function isUnfiltered(query: string, tags: readonly string[]): boolean {
  return query === '' && tags.length === 0;
}

/** The first line of dropped text that starts with "http" (trimmed), or null. */
export function firstHttpLine(text: string | null | undefined): string | null {
  for (const line of (text ?? '').split(/\r?\n|\r/)) {
    const t = line.trim();
    if (t.startsWith('http')) return t;
  }
  return null;
}

/** The link of a "url-dropped" payload, or null when it is not one. */
export function droppedUrl(payload: unknown): string | null {
  const t = (typeof payload === 'string' ? payload : '').trim();
  return t.startsWith('http') ? t : null;
}

/** The clip "Manage Clip" opens on: the live video, else the audio clip running longest, else the last fired. */
export function previewChoice(live: string | null, audioClocks: ReadonlyMap<string, number>, lastFired: string | null): string | null {
  if (live !== null) return live;
  for (const id of audioClocks.keys()) return id;
  return lastFired;
}

export const AUTOSCROLL_EDGE_PX = 60;
export const AUTOSCROLL_MAX_PX = 12;

/** The scroll step of one frame for a pointer at `y` over a grid from `top` to `bottom` (negative: up). */
export function autoscrollStep(y: number, top: number, bottom: number): number {
  const fromTop = y - top;
  if (fromTop < AUTOSCROLL_EDGE_PX) return -AUTOSCROLL_MAX_PX * (1 - Math.max(0, fromTop) / AUTOSCROLL_EDGE_PX);
  const fromBottom = bottom - y;
  if (fromBottom < AUTOSCROLL_EDGE_PX) return AUTOSCROLL_MAX_PX * (1 - Math.max(0, fromBottom) / AUTOSCROLL_EDGE_PX);
  return 0;
}

/**
 * Adds dropped files one after the other, then refreshes once. A failure ends the drop:
 * no later file and no refresh.
 */
export async function addDroppedFiles(paths: readonly string[], add: (path: string) => Promise<unknown>, refresh: () => Promise<void>): Promise<void> {
  for (const path of paths) {
    try {
      await add(path);
    } catch (e) {
      console.error('[add_local_media]', e);
      return;
    }
  }
  await refresh();
}

/** The grid's fixed geometry (kept equal to the bay's CSS): row height, gap and padding. */
export const GRID_ROW_PX = 160;
export const GRID_GAP_PX = 4;
export const GRID_PAD_PX = 6;
/** Rows drawn past each edge of the view, so a scroll by the scroll bar shows no blank row. */
export const GRID_SPARE_ROWS = 1;
/** The view height assumed before the grid has been measured: a tall screen's worth. */
const UNMEASURED_VIEW_PX = 1600;

/**
 * The cards of a grid of `count` cards in `cols` columns that the view scrolled to
 * `scrollTop` shows, as the index range [from, to). A scroll offset past the end (the list
 * just shrank, the browser clamps it a frame later) counts as the end.
 */
export function gridWindow(scrollTop: number, viewHeight: number | null, count: number, cols: number): [number, number] {
  const pitch = GRID_ROW_PX + GRID_GAP_PX;
  const height = viewHeight ?? UNMEASURED_VIEW_PX;
  const rows = Math.ceil(count / cols);
  const content = 2 * GRID_PAD_PX + rows * pitch - GRID_GAP_PX;
  const top = Math.max(0, Math.min(scrollTop, content - height));
  const first = Math.max(0, Math.floor((top - GRID_PAD_PX) / pitch) - GRID_SPARE_ROWS);
  const last = Math.floor((top + height - GRID_PAD_PX) / pitch) + GRID_SPARE_ROWS;
  return [Math.min(count, first * cols), Math.min(count, (last + 1) * cols)];
}

let openBatch: Set<() => void> | null = null;

/**
 * Runs `fn` once the next frame has been drawn. Every call made before that frame runs in
 * the same task, in call order, so changes that belong together (the filter's grid going,
 * the grid it uncovers naming its cards) reach the page as one. Answers the function that
 * cancels it.
 */
export function afterPaint(fn: () => void): () => void {
  let batch = openBatch;
  if (batch === null) {
    const fresh = new Set<() => void>();
    openBatch = batch = fresh;
    requestAnimationFrame(() => {
      // a call from now on follows a change this frame does not draw: it waits for the next
      if (openBatch === fresh) openBatch = null;
      setTimeout(() => {
        for (const run of fresh) run();
      });
    });
  }
  const entry = () => fn();
  batch.add(entry);
  return () => void batch.delete(entry);
}
