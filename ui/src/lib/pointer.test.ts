import { describe, expect, it } from 'vitest';
import { pointerFraction } from './pointer';

describe('pointer fraction', () => {
  it.each([
    ['the left edge', 100, { left: 100, width: 200 }, 0],
    ['the middle', 200, { left: 100, width: 200 }, 0.5],
    ['the right edge', 300, { left: 100, width: 200 }, 1],
    ['left of the box', 40, { left: 100, width: 200 }, 0],
    ['right of the box', 900, { left: 100, width: 200 }, 1],
    ['a box of no width', 100, { left: 100, width: 0 }, 0],
    ['a box not laid out', 100, { left: 0, width: NaN }, 0],
  ])('maps %s', (_, x, box, f) => expect(pointerFraction(x, box)).toBe(f));
});
