// The console's symbols, drawn from its own shapes: the fonts of a stock desktop lack most
// of the characters they used to be (a pause sign drew as an empty box). Each icon is a few
// shapes on a 16 by 16 grid in the current text colour, filled or stroked.

export interface IconShape {
  d: string;
  /** Stroked (this width) rather than filled. */
  stroke?: number;
  /** Holes in a filled shape. */
  evenOdd?: boolean;
}

const GEAR =
  'M13.05 6.10L15.06 6.57L15.06 9.43L13.05 9.90L12.92 10.23L14.00 11.98L11.98 14.00L10.23 12.92L9.90 13.05L9.43 15.06L6.57 15.06L6.10 13.05' +
  'L5.77 12.92L4.02 14.00L2.00 11.98L3.08 10.23L2.95 9.90L0.94 9.43L0.94 6.57L2.95 6.10L3.08 5.77L2.00 4.02L4.02 2.00L5.77 3.08L6.10 2.95' +
  'L6.57 0.94L9.43 0.94L9.90 2.95L10.23 3.08L11.98 2.00L14.00 4.02L12.92 5.77Z M10.4 8a2.4 2.4 0 1 0-4.8 0a2.4 2.4 0 1 0 4.8 0Z';

export const ICONS = {
  play: [{ d: 'M4 2.5v11l9.5-5.5z' }],
  pause: [{ d: 'M3.5 2.5h3.2v11H3.5zM9.3 2.5h3.2v11H9.3z' }],
  stop: [{ d: 'M3 3h10v10H3z' }],
  rewind: [{ d: 'M2.5 2.5h2.2v11H2.5zM13.5 2.5v11L5.5 8z' }],
  /** Clockwise round arrow: loop, and a step forward. */
  loop: [{ d: 'M13 8.5A5 5 0 1 1 10.9 4.1', stroke: 1.7 }, { d: 'M14 1.5v5.2H8.8z' }],
  /** Anticlockwise round arrow: a step back. */
  back: [{ d: 'M3 8.5A5 5 0 1 0 5.1 4.1', stroke: 1.7 }, { d: 'M2 1.5v5.2h5.2z' }],
  arrowLeft: [{ d: 'M14 8H3.5M7.5 3.5L3 8l4.5 4.5', stroke: 1.8 }],
  dot: [{ d: 'M8 3.5a4.5 4.5 0 1 1 0 9a4.5 4.5 0 1 1 0-9z' }],
  close: [{ d: 'M3.5 3.5l9 9M12.5 3.5l-9 9', stroke: 2 }],
  info: [{ d: 'M8 1.2a6.8 6.8 0 1 1 0 13.6a6.8 6.8 0 1 1 0-13.6zM7 7h2v5H7zM8 3.6a1.15 1.15 0 1 1 0 2.3a1.15 1.15 0 1 1 0-2.3z', evenOdd: true }],
  gear: [{ d: GEAR, evenOdd: true }],
  picture: [{ d: 'M1.5 2.5h13v11h-13z', stroke: 1.4 }, { d: 'M2.5 12.5l4-5 3 3.5 2-2 2.5 3.5z' }, { d: 'M11 4a1.5 1.5 0 1 1 0 3a1.5 1.5 0 1 1 0-3z' }],
  download: [{ d: 'M8 1.5v8.5', stroke: 2 }, { d: 'M3.5 7.5h9L8 12.5z' }, { d: 'M2 13.5h12v1.5H2z' }],
  copy: [{ d: 'M5.5 5.5h8v9h-8z', stroke: 1.4 }, { d: 'M3.5 10.5h-1.2v-9h8v1.3', stroke: 1.4 }],
  note: [{ d: 'M7.6 11.5a2.6 2 0 1 1-5.2 0a2.6 2 0 1 1 5.2 0zM6.3 2.5h1.5v9h-1.5zM7.8 2.5c1.6 1.5 4.7 2.2 4.2 5.6-0.7-1.6-2.4-2.4-4.2-2.6z' }],
  pencil: [{ d: 'M11.2 1.6l3.2 3.2-8.6 8.6-4.1 0.9 0.9-4.1zM2.9 11.1l2 2', evenOdd: true }],
} satisfies Record<string, IconShape[]>;

export type IconName = keyof typeof ICONS;
