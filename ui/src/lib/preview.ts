// The preview and trim panel's arithmetic: its time format, the local in and out points,
// the frame-length limits of the handle drags, the zoomed waveform window, and the one
// queue its marker and thumbnail calls go through.
import { filesUrl } from './files';
import type { MediaItem } from './types';

/** "01:05.250"; an unknown value reads "00:00.000". */
export function formatPrecise(secs: number | null | undefined): string {
  if (secs === null || secs === undefined || !Number.isFinite(secs) || secs < 0) return '00:00.000';
  const ms = Math.floor(secs * 1000 + 1e-6);
  const minutes = Math.floor(ms / 60000);
  const seconds = Math.floor(ms / 1000) % 60;
  return `${String(minutes).padStart(2, '0')}:${String(seconds).padStart(2, '0')}.${String(ms % 1000).padStart(3, '0')}`;
}

export const DEFAULT_FRAME_SECS = 1 / 30;

export function frameLength(item: Pick<MediaItem, 'fps_num' | 'fps_den'> | null): number {
  if (item && item.fps_num && item.fps_den) return item.fps_den / item.fps_num;
  return DEFAULT_FRAME_SECS;
}

/** A local point: taken from the record, cleared, or a time the operator set. */
export type LocalPoint = 'record' | 'cleared' | number;

export function inPointOf(item: MediaItem | null, local: LocalPoint): number {
  if (local === 'cleared') return 0;
  if (typeof local === 'number') return local;
  return item?.in_marker_secs ?? 0;
}

export function outPointOf(item: MediaItem | null, local: LocalPoint): number | null {
  if (local === 'cleared') return null;
  if (typeof local === 'number') return local;
  return item?.out_marker_secs ?? null;
}

export function playablePath(item: MediaItem | null): string | null {
  return item?.proxy_path || item?.local_path || null;
}

export function mediaUrl(item: MediaItem | null, apiPort: number): string | null {
  const path = playablePath(item);
  return path ? filesUrl(apiPort, path) : null;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export function clampTime(t: number, duration: number): number {
  return clamp(t, 0, duration);
}

/** Where a dragged in handle lands: never within a frame of the out point, never past the end. */
export function dragIn(w: number, out: number | null, duration: number, frame: number): number {
  return out !== null ? Math.min(w, out - frame) : Math.min(w, duration);
}

/** Where a dragged out handle lands: never within a frame of the in point. */
export function dragOut(w: number, inPoint: number, frame: number): number {
  return Math.max(w, inPoint + frame);
}

/**
 * Whether an out point set on the clip on air may move the program's end: not once the
 * program has passed it, where the outputs would end the clip at once. An unknown program
 * position lets it through.
 */
export function endAhead(outSecs: number, programSecs: number | null): boolean {
  return programSecs === null || outSecs > programSecs;
}

/** The log line for a point stored while its clip is on air, which plays on unchanged. */
export function storedForNextFire(name: string, which: 'in' | 'out', secs: number, programSecs: number | null): string {
  const passed = which === 'out' && programSecs !== null ? `; the program is past it, at ${formatPrecise(programSecs)}` : '';
  return `${name}: ${which} point ${formatPrecise(secs)} stored for the next fire${passed}. The clip on air plays on.`;
}

/** An arrow key's step: one frame while paused, 10 s while playing. */
export function arrowStep(paused: boolean, frame: number): number {
  return paused ? frame : 10;
}

export const MIN_ZOOM = 1;
export const MAX_ZOOM = 20;

export interface PeakWindow {
  /** First visible peak. */
  start: number;
  /** Visible peaks. */
  count: number;
}

export function peakWindow(total: number, zoom: number, centre: number): PeakWindow {
  const count = Math.max(1, Math.floor(total / zoom));
  const start = clamp(Math.round(centre * total - count / 2), 0, Math.max(0, total - count));
  return { start, count };
}

/** The played mark inside the window; -1 while the duration is unknown. */
export function playedMark(time: number, duration: number | null, total: number, start: number): number {
  if (!duration) return -1;
  return Math.floor((time / duration) * total) - start;
}

/** The time at fraction `f` of the waveform's width. */
export function waveTime(w: PeakWindow, total: number, f: number, duration: number): number {
  return clampTime(((w.start + f * w.count) / total) * duration, duration);
}

/** One wheel step at fraction `f`: the zoom and the centre that keep the peak under the pointer in place. */
export function wheelZoom(total: number, zoom: number, centre: number, f: number, deltaY: number): { zoom: number; centre: number } {
  const w = peakWindow(total, zoom, centre);
  const anchor = (w.start + f * w.count) / total;
  const next = clamp(zoom * (deltaY > 0 ? 0.8 : 1.25), MIN_ZOOM, MAX_ZOOM);
  const count = Math.max(1, Math.floor(total / next));
  const start = clamp(Math.round(anchor * total - f * count), 0, Math.max(0, total - count));
  return { zoom: next, centre: (start + count / 2) / total };
}

/**
 * Runs async tasks one after the other: each starts when the one before it has settled.
 * The panel's marker calls go through one, so two quick actions reach the back end in
 * the order they were made (its command tasks run unordered).
 */
export class SerialQueue {
  private tail: Promise<void> = Promise.resolve();

  push(task: () => Promise<void>): Promise<void> {
    const run = this.tail.then(task).catch((e) => console.error('[preview]', e));
    this.tail = run;
    return run;
  }
}
