// Where a pointer stands along a horizontal control: the seek tracks and the waveform map
// it to a time through this one fraction.

export interface HorizontalBox {
  left: number;
  width: number;
}

/** The fraction (0 at the left edge, 1 at the right) of `box` at `clientX`, held within the box; 0 for a box of no width. */
export function pointerFraction(clientX: number, box: HorizontalBox): number {
  if (!(box.width > 0)) return 0;
  return Math.min(1, Math.max(0, (clientX - box.left) / box.width));
}
