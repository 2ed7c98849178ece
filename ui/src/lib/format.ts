// Time as the operator reads it on the cards and in the player view.

export const UNKNOWN_TIME = '--:--';

/**
 * Minutes and seconds, floored: "01:05" for 65.9 s. Minutes keep at least two digits and
 * are never folded into hours ("60:00" for an hour); an unknown time reads "--:--".
 */
export function formatTime(secs: number | null | undefined): string {
  if (secs === null || secs === undefined || !Number.isFinite(secs)) return UNKNOWN_TIME;
  const whole = Math.max(0, Math.floor(secs));
  const minutes = Math.floor(whole / 60);
  const seconds = whole % 60;
  return `${String(minutes).padStart(2, '0')}:${String(seconds).padStart(2, '0')}`;
}

/** A volume 0..1 as a whole percentage: "100%". */
export function formatPercent(fraction: number): string {
  return `${Math.round(fraction * 100)}%`;
}
