import { describe, expect, it } from 'vitest';
import { peaksOf, playedWidth, progressIndex, SUBSTITUTE_PEAKS, waveformBars, waveformPath } from './waveform';

describe('waveform bars', () => {
  it('draws one bar per pixel, each the highest peak of its slice', () => {
    const peaks = Array.from({ length: 2000 }, (_, i) => ((i * 7919) % 1000) / 1000);
    const bars = waveformBars(peaks, 137, 40, -1);
    expect(bars).toHaveLength(137);
    const perBar = 2000 / 137;
    bars.forEach((b, i) => {
      const slice = peaks.slice(Math.floor(i * perBar), Math.floor((i + 1) * perBar));
      expect(b.height).toBeCloseTo(Math.max(1, Math.max(...slice) * 36));
      expect(b.y).toBeCloseTo((40 - b.height) / 2);
      expect(b.x).toBeCloseTo(i);
      expect(b.width).toBe(1);
      expect(b.played).toBe(false);
    });
  });

  it('draws fewer peaks than pixels as wider bars, at least one pixel high', () => {
    const bars = waveformBars([0, 1, 0.5, 0], 200, 40, 1);
    expect(bars.map((b) => [b.x, b.width, b.height, b.played])).toEqual([
      [0, 49.5, 1, true],
      [50, 49.5, 36, true],
      [100, 49.5, 18, false],
      [150, 49.5, 1, false],
    ]);
  });

  it('draws every bar as one path and splits it at the progress', () => {
    expect(waveformPath([0, 1, 0.5, 0], 200, 40)).toBe('M0 19.5h49.5v1h-49.5zM50 2h49.5v36h-49.5zM100 11h49.5v18h-49.5zM150 19.5h49.5v1h-49.5z');
    expect(playedWidth(4, 200, 1)).toBe(100);
    expect(playedWidth(2, 3, -1)).toBe(0);
    expect(playedWidth(2, 3, 2)).toBe(3);
    expect(playedWidth(0, 3, 2)).toBe(0);
    // a fractional size is written to two decimals
    expect(waveformPath([1], 10.123, 5)).toBe('M0 2h9.62v1h-9.62z');
  });

  it('splits where its own played bars end, even where a bar has several peaks', () => {
    for (const [peakCount, width] of [
      [2000, 190.4],
      [2000, 137],
      [200, 199],
      [7, 3],
    ]) {
      const peaks = Array.from({ length: peakCount }, (_, i) => (i % 5) / 5);
      for (let progress = -1; progress <= peakCount; progress++) {
        const bars = waveformBars(peaks, width, 40, progress);
        const firstUnplayed = bars.find((b) => !b.played)?.x ?? width;
        expect([peakCount, width, progress, playedWidth(peakCount, width, progress)]).toEqual([peakCount, width, progress, expect.closeTo(firstUnplayed, 9)]);
      }
    }
  });

  it('draws nothing for an empty list and one bar on a sliver', () => {
    expect(waveformBars([], 100, 40, 0)).toEqual([]);
    expect(waveformBars([0.2, 0.9], 0.4, 40, -1)).toHaveLength(1);
    expect(waveformBars([0.2, 0.9], 0.4, 40, -1)[0].height).toBeCloseTo(0.9 * 36);
  });

  it('substitutes 200 peaks when none were measured', () => {
    expect(SUBSTITUTE_PEAKS).toHaveLength(200);
    for (const i of [0, 1, 57, 199]) expect(SUBSTITUTE_PEAKS[i]).toBeCloseTo(0.15 + 0.6 * Math.abs(Math.sin(0.31 * i + 1.7) * Math.cos(0.07 * i)));
    expect(peaksOf(null)).toBe(SUBSTITUTE_PEAKS);
    expect(peaksOf([])).toEqual([]);
  });

  it('plays the bars up to the progress, and all of them while flashing', () => {
    expect(progressIndex(200, null, false)).toBe(-1);
    expect(progressIndex(200, 0.5, false)).toBe(100);
    const flashing = progressIndex(200, null, true);
    expect(waveformBars(SUBSTITUTE_PEAKS, 137, 40, flashing).every((b) => b.played)).toBe(true);
    const half = waveformBars(SUBSTITUTE_PEAKS, 100, 40, progressIndex(200, 0.5, false));
    expect(half.filter((b) => b.played)).toHaveLength(51);
  });
});
