// What a clip card shows, worked out from the clip and what the bay reports of it.
import { filesUrl } from './files';
import { formatPercent, formatTime } from './format';
import type { MediaItem } from './types';

/** Clips shorter than this show no countdown, no transport buttons and no progress; audio ones flash. */
export const SHORT_CLIP_SECS = 1;

export interface CardValues {
  inPoint: number;
  /** `duration_secs`, null when unknown. */
  duration: number | null;
  /** A usable duration: known and above zero. Drags, markers and the countdown need one. */
  hasDuration: boolean;
  inPct: number;
  outPct: number;
  showInZone: boolean;
  showOutZone: boolean;
  /** Seconds played, null while the bay reports no progress. */
  position: number | null;
  /** Out point, else the duration. */
  end: number | null;
  trimmedLength: number | null;
  /** How far the green strip runs, from the in point (0) to the out point (1). */
  stripFraction: number | null;
  remaining: number | null;
  short: boolean;
  audio: boolean;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export function isAudioItem(item: Pick<MediaItem, 'kind'>): boolean {
  return item.kind === 'local_audio';
}

export function cardValues(item: MediaItem, playProgress: number | null): CardValues {
  const inPoint = item.in_marker_secs ?? 0;
  const duration = item.duration_secs ?? null;
  const hasDuration = duration !== null && duration > 0;
  const out = item.out_marker_secs ?? null;
  const outSet = out !== null && out !== 0;
  const inPct = hasDuration ? (inPoint / duration) * 100 : 0;
  const outPct = hasDuration && outSet ? (out / duration) * 100 : 100;
  const position = playProgress !== null && hasDuration ? playProgress * duration : null;
  const end = out ?? duration;
  const trimmedLength = hasDuration && end !== null ? Math.max(0, end - inPoint) : null;
  const stripFraction = position !== null && trimmedLength ? clamp((position - inPoint) / trimmedLength, 0, 1) : playProgress;
  const remaining = position !== null && end !== null ? Math.max(0, end - position) : null;
  return {
    inPoint,
    duration,
    hasDuration,
    inPct,
    outPct,
    showInZone: hasDuration && inPoint > 0,
    showOutZone: hasDuration && outSet,
    position,
    end,
    trimmedLength,
    stripFraction,
    remaining,
    short: duration !== null && duration < SHORT_CLIP_SECS,
    audio: isAudioItem(item),
  };
}

/**
 * Where a played share (0 to 1) puts a bar's picture that is twice the bar wide and coloured
 * on its left half, as the bar's background-position-x: at 0 the coloured half lies wholly
 * left of the bar, at 1 it fills it.
 */
export function edgeAt(share: number): string {
  const s = Number.isFinite(share) ? clamp(share, 0, 1) : 0;
  return `${(1 - s) * 100}%`;
}

/** The thumbnail's address; the version makes a regenerated picture a new address. */
export function thumbnailUrl(item: Pick<MediaItem, 'thumbnail_path' | 'thumbnail_version'>, apiPort: number): string | null {
  if (!item.thumbnail_path) return null;
  return `${filesUrl(apiPort, item.thumbnail_path)}?v=${item.thumbnail_version ?? 0}`;
}

/** The live output's still; the time in the query defeats every cache. */
export function liveStillUrl(apiPort: number, nowMs: number): string {
  return `http://localhost:${apiPort}/preview/frame?t=${nowMs}`;
}

export interface Countdown {
  text: string;
  /** Drawn brighter: the operator is dragging. */
  scrubbing: boolean;
}

export interface CountdownInputs {
  liveVolume: number | null;
  scrubPosition: number | null;
  remaining: number | null;
  short: boolean;
}

/** The one text in the middle of the picture, or null. */
export function countdown(c: CountdownInputs): Countdown | null {
  if (c.liveVolume !== null) return { text: formatPercent(c.liveVolume), scrubbing: true };
  if (c.short) return null;
  if (c.scrubPosition !== null) return { text: formatTime(c.scrubPosition), scrubbing: true };
  if (c.remaining !== null) return { text: formatTime(c.remaining), scrubbing: false };
  return null;
}
