// The waveform of a clip: bars from its peaks, the played part green. Shared by the clip
// card and the preview panel.

export const PLAYED_COLOUR = '#4f8';
export const UNPLAYED_COLOUR = '#4a8fff';
export const SUBSTITUTE_PEAK_COUNT = 200;

/** Drawn when a clip has no measured peaks yet, so an audio card never looks empty. */
export const SUBSTITUTE_PEAKS: readonly number[] = Array.from(
  { length: SUBSTITUTE_PEAK_COUNT },
  (_, i) => 0.15 + 0.6 * Math.abs(Math.sin(0.31 * i + 1.7) * Math.cos(0.07 * i)),
);

export function peaksOf(peaks: readonly number[] | null | undefined): readonly number[] {
  return peaks ?? SUBSTITUTE_PEAKS;
}

/** The last peak counted as played: all of them while flashing, none (-1) without progress. */
export function progressIndex(peakCount: number, playProgress: number | null, flash: boolean): number {
  if (flash) return peakCount;
  if (playProgress === null) return -1;
  return Math.floor(playProgress * peakCount);
}

export interface Bar {
  x: number;
  y: number;
  width: number;
  height: number;
  played: boolean;
}

/**
 * Lays out the bars on a drawing `width` x `height` (display pixels): at most one bar per
 * pixel, each the highest peak of its slice, centred vertically.
 */
export function waveformBars(peaks: readonly number[], width: number, height: number, progress: number): Bar[] {
  const n = peaks.length;
  if (n === 0) return [];
  const count = barCount(n, width);
  const perBar = n / count;
  const barWidth = width / count;
  const bars: Bar[] = new Array(count);
  for (let i = 0; i < count; i++) {
    const from = Math.floor(i * perBar);
    const to = Math.max(from + 1, Math.floor((i + 1) * perBar));
    let max = 0;
    for (let k = from; k < to && k < n; k++) if (peaks[k] > max) max = peaks[k];
    const h = Math.max(1, max * (height - 4));
    bars[i] = { x: i * barWidth, y: (height - h) / 2, width: Math.max(1, barWidth - 0.5), height: h, played: i * perBar <= progress };
  }
  return bars;
}

function barCount(peakCount: number, width: number): number {
  return Math.max(1, Math.min(peakCount, Math.floor(width)));
}

/** How many of the bars `waveformBars` lays out count as played at `progress`. */
function playedBars(peakCount: number, width: number, progress: number): number {
  if (peakCount === 0) return 0;
  const count = barCount(peakCount, width);
  const perBar = peakCount / count;
  // the estimate, then the exact test the bars make
  let k = Math.max(0, Math.min(count, Math.floor(progress / perBar) + 1));
  while (k > 0 && (k - 1) * perBar > progress) k--;
  while (k < count && k * perBar <= progress) k++;
  return k;
}

/**
 * Where the played bars end on a `width` wide drawing at `progress`: the left edge of the
 * first unplayed bar (0 when none is played, `width` when all are).
 */
export function playedWidth(peakCount: number, width: number, progress: number): number {
  if (peakCount === 0) return 0;
  const count = barCount(peakCount, width);
  const played = playedBars(peakCount, width, progress);
  return played >= count ? width : (played * width) / count;
}

export const DEFAULT_CANVAS_SIZE = { width: 200, height: 40 };

/** How opaque the played and the unplayed bars are: fainter over a thumbnail. */
export function waveformAlphas(overlay: boolean): [played: number, unplayed: number] {
  return overlay ? [0.75, 0.45] : [0.9, 0.55];
}

const px = (v: number) => Math.round(v * 100) / 100;

/** The drawings made last of each peak list, by size: idle cards of one size share theirs. */
const drawn = new WeakMap<readonly number[], Map<string, string>>();
const DRAWINGS_KEPT = 4;

/**
 * All the bars on a `width` x `height` drawing as one SVG path. The card shows it twice,
 * clipped at `playedWidth`, once in each colour: a clip that plays moves the clip, and its
 * drawing is built and parsed once rather than on every tick. The same peaks and size give
 * the same string, so a card that comes into view again, or the many cards that draw the
 * substitute peaks, do not build it anew.
 */
export function waveformPath(peaks: readonly number[], width: number, height: number): string {
  let mine = drawn.get(peaks);
  if (!mine) {
    mine = new Map();
    drawn.set(peaks, mine);
  }
  const key = `${width}x${height}`;
  let path = mine.get(key);
  if (path === undefined) {
    path = '';
    for (const b of waveformBars(peaks, width, height, -1)) path += `M${px(b.x)} ${px(b.y)}h${px(b.width)}v${px(b.height)}h${px(-b.width)}z`;
    if (mine.size >= DRAWINGS_KEPT) mine.delete(mine.keys().next().value as string);
    mine.set(key, path);
  }
  return path;
}

/**
 * Draws the waveform on `canvas` at its displayed size (`size` when the caller knows it,
 * which spares a layout read); answers the size it drew at.
 */
export function drawWaveform(
  canvas: HTMLCanvasElement,
  peaks: readonly number[],
  progress: number,
  overlay: boolean,
  size?: { width: number; height: number } | null,
): { width: number; height: number } {
  const width = size?.width || canvas.clientWidth || DEFAULT_CANVAS_SIZE.width;
  const height = size?.height || canvas.clientHeight || DEFAULT_CANVAS_SIZE.height;
  const ratio = window.devicePixelRatio || 1;
  const [pixelWidth, pixelHeight] = [Math.round(width * ratio), Math.round(height * ratio)];
  // Assigning a size reallocates the canvas even when it is unchanged.
  if (canvas.width !== pixelWidth) canvas.width = pixelWidth;
  if (canvas.height !== pixelHeight) canvas.height = pixelHeight;
  const ctx = canvas.getContext('2d');
  if (!ctx) return { width, height };
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, width, height);
  const [playedAlpha, unplayedAlpha] = waveformAlphas(overlay);
  const bars = waveformBars(peaks, width, height, progress);
  for (const played of [true, false]) {
    ctx.fillStyle = played ? PLAYED_COLOUR : UNPLAYED_COLOUR;
    ctx.globalAlpha = played ? playedAlpha : unplayedAlpha;
    for (const b of bars) if (b.played === played) ctx.fillRect(b.x, b.y, b.width, b.height);
  }
  ctx.globalAlpha = 1;
  return { width, height };
}

type SizeListener = (width: number, height: number) => void;
let lastSize: { width: number; height: number } | null = null;

/**
 * The size told last, to any watcher: the cards of a grid share one, so a card drawn at it
 * before its own size is told is mostly right, and then needs no second drawing in the
 * frame that shows it (null before any size was told).
 */
export function lastToldSize(): { width: number; height: number } | null {
  return lastSize;
}
const sizeListeners = new WeakMap<Element, SizeListener>();
let sizes: ResizeObserver | null = null;

/**
 * Tells `onSize` the displayed size of `el` whenever it changes (a size of zero is not
 * told); answers the way to stop. One observer serves every card, so the cards a scroll or
 * a filter brings in are measured in one callback and drawn in one update.
 */
export function watchSize(el: Element, onSize: SizeListener): () => void {
  if (typeof ResizeObserver === 'undefined') return () => {};
  sizes ??= new ResizeObserver((entries) => {
    for (const { target, contentRect } of entries) {
      if (contentRect.width > 0 && contentRect.height > 0) {
        lastSize = { width: contentRect.width, height: contentRect.height };
        sizeListeners.get(target)?.(contentRect.width, contentRect.height);
      }
    }
  });
  sizeListeners.set(el, onSize);
  sizes.observe(el);
  return () => {
    sizes?.unobserve(el);
    sizeListeners.delete(el);
  };
}
