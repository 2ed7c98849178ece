import { describe, expect, it } from 'vitest';
import { cardValues, countdown, edgeAt, liveStillUrl, thumbnailUrl } from './card_values';
import { formatPercent, formatTime } from './format';
import { item } from './test_fixtures';

describe('time format', () => {
  it.each([
    [null, '--:--'],
    [undefined, '--:--'],
    [Number.NaN, '--:--'],
    [0, '00:00'],
    [0.8, '00:00'],
    [65.9, '01:05'],
    [599.99, '09:59'],
    [3600, '60:00'],
    [6000.5, '100:00'],
  ])('%s s reads %s', (secs, text) => {
    expect(formatTime(secs)).toBe(text);
  });

  it('shows a volume as a whole percentage', () => {
    expect([formatPercent(1), formatPercent(0.354), formatPercent(0)]).toEqual(['100%', '35%', '0%']);
  });
});

describe('card values', () => {
  it('counts down to the out point and runs the strip from in to out', () => {
    const v = cardValues(item('a', { in_marker_secs: 10, out_marker_secs: 40, duration_secs: 60 }), 25 / 60);
    expect(v.position).toBeCloseTo(25);
    expect(formatTime(v.remaining)).toBe('00:15');
    expect(v.stripFraction).toBeCloseTo(0.5);
    expect(v.inPct).toBeCloseTo(16.67, 2);
    expect(v.outPct).toBeCloseTo(66.67, 2);
    expect([v.showInZone, v.showOutZone, v.short]).toEqual([true, true, false]);
  });

  it('clamps the strip to the trimmed part', () => {
    const clip = item('a', { in_marker_secs: 10, out_marker_secs: 40, duration_secs: 60 });
    expect(cardValues(clip, 5 / 60).stripFraction).toBe(0);
    expect(cardValues(clip, 50 / 60).stripFraction).toBe(1);
    expect(cardValues(clip, 50 / 60).remaining).toBe(0);
  });

  it('has no drags, zones, countdown or green progress without a duration', () => {
    const v = cardValues(item('a', { duration_secs: null, in_marker_secs: 3, out_marker_secs: 5 }), 0.4);
    expect(v.hasDuration).toBe(false);
    expect([v.showInZone, v.showOutZone, v.position, v.remaining, v.trimmedLength]).toEqual([false, false, null, null, null]);
    expect([v.inPct, v.outPct]).toEqual([0, 100]);
    expect(countdown({ liveVolume: null, scrubPosition: null, remaining: v.remaining, short: v.short })).toBeNull();
  });

  it('treats an out marker of 0 as none for the zones', () => {
    const v = cardValues(item('a', { duration_secs: 20, out_marker_secs: 0 }), null);
    expect([v.showOutZone, v.outPct, v.stripFraction]).toEqual([false, 100, null]);
  });

  it('marks clips under a second as short, and audio by kind', () => {
    expect(cardValues(item('a', { duration_secs: 0.8 }), 0.5).short).toBe(true);
    expect(cardValues(item('a', { duration_secs: 1 }), 0.5).short).toBe(false);
    expect(cardValues(item('a', { kind: 'local_audio' }), null).audio).toBe(true);
    expect(cardValues(item('a', { kind: 'you_tube' }), null).audio).toBe(false);
  });
});

describe('played bars', () => {
  it('moves the coloured half of a picture twice the bar wide to the played share', () => {
    const cases: [number, string][] = [
      [0, '100%'],
      [0.25, '75%'],
      [1, '0%'],
      [-0.5, '100%'],
      [3, '0%'],
      [Number.NaN, '100%'],
    ];
    expect(cases.map(([share]) => edgeAt(share))).toEqual(cases.map(([, at]) => at));
  });
});

describe('countdown', () => {
  const base = { liveVolume: null, scrubPosition: null, remaining: 15.2, short: false };
  it.each([
    ['a volume drag, even on a short clip', { liveVolume: 1, short: true }, { text: '100%', scrubbing: true }],
    ['a scrub', { scrubPosition: 61 }, { text: '01:01', scrubbing: true }],
    ['a scrub on a short clip', { scrubPosition: 0.5, short: true, remaining: 0.2 }, null],
    ['the time left', {}, { text: '00:15', scrubbing: false }],
    ['nothing playing', { remaining: null }, null],
  ])('shows %s', (_what, over, shown) => {
    expect(countdown({ ...base, ...over })).toEqual(shown);
  });
});

describe('addresses', () => {
  it('escapes each segment of the thumbnail path and carries its version', () => {
    expect(thumbnailUrl({ thumbnail_path: '/a b/c.jpg', thumbnail_version: 3 }, 7878)).toBe('http://localhost:7878/files/a%20b/c.jpg?v=3');
    expect(thumbnailUrl({ thumbnail_path: 'C:\\t\\#1.jpg', thumbnail_version: 0 }, 9000)).toBe('http://localhost:9000/files/C:/t/%231.jpg?v=0');
    expect(thumbnailUrl({ thumbnail_path: null, thumbnail_version: 3 }, 7878)).toBeNull();
    expect(liveStillUrl(7878, 1234)).toBe('http://localhost:7878/preview/frame?t=1234');
  });
});
