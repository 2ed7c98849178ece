// The player view's arithmetic: where the in and out lines sit and where a click or an
// arrow seeks.

/** A point's place on the track in percent, or null when there is no line to draw. */
export function linePercent(point: number | null | undefined, duration: number | null | undefined): number | null {
  if (!point || !duration) return null;
  return (point / duration) * 100;
}

export function progressPercent(position: number, duration: number | null | undefined): number {
  return duration ? (position / duration) * 100 : 0;
}

/** The seek target of a click at `fraction` of the track; null without a duration. */
export function clickTarget(fraction: number, duration: number | null | undefined): number | null {
  if (!duration) return null;
  return fraction * duration;
}

export function arrowTarget(position: number, key: 'ArrowLeft' | 'ArrowRight'): number {
  return key === 'ArrowLeft' ? Math.max(0, position - 10) : position + 10;
}
