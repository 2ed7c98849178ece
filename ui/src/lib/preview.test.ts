import { describe, expect, it } from 'vitest';
import { arrowStep, dragIn, dragOut, formatPrecise, frameLength, inPointOf, mediaUrl, outPointOf, peakWindow, playedMark, SerialQueue, waveTime, wheelZoom } from './preview';
import { arrowTarget, clickTarget, linePercent, progressPercent } from './player_view';
import { item } from './test_fixtures';

describe('preview panel', () => {
  it.each([
    [null, '00:00.000'],
    [NaN, '00:00.000'],
    [0, '00:00.000'],
    [1.0, '00:01.000'],
    [65.2509, '01:05.250'],
    [3600.5, '60:00.500'],
    [2.5, '00:02.500'],
  ])('formats %s as %s', (secs, text) => expect(formatPrecise(secs as number | null)).toBe(text));

  it('limits the handle drags to one frame from the other point', () => {
    const f25 = frameLength(item('a', { fps_num: 25, fps_den: 1 }));
    const none = frameLength(item('a', { fps_num: null, fps_den: null }));
    expect(f25).toBeCloseTo(0.04);
    expect(none).toBeCloseTo(1 / 30);
    expect(frameLength(item('a', { fps_num: 0, fps_den: 1 }))).toBeCloseTo(1 / 30);
    expect(dragIn(3.9, 2.5, 4, f25)).toBeCloseTo(2.46);
    expect(dragIn(1, 2.5, 4, f25)).toBe(1);
    expect(dragIn(9, null, 4, none)).toBe(4);
    expect(dragOut(0.2, 1, f25)).toBeCloseTo(1.04);
    expect(dragOut(3, 1, none)).toBe(3);
    expect(arrowStep(true, f25)).toBeCloseTo(0.04);
    expect(arrowStep(false, f25)).toBe(10);
  });

  it('takes points from the record until set or cleared', () => {
    const m = item('a', { in_marker_secs: 1, out_marker_secs: 2.5 });
    expect([inPointOf(m, 'record'), outPointOf(m, 'record')]).toEqual([1, 2.5]);
    expect([inPointOf(m, 'cleared'), outPointOf(m, 'cleared')]).toEqual([0, null]);
    expect([inPointOf(m, 3), outPointOf(m, 3.5)]).toEqual([3, 3.5]);
    expect([inPointOf(null, 'record'), outPointOf(null, 'record')]).toEqual([0, null]);
  });

  it('plays the proxy, else the file, from an encoded address', () => {
    expect(mediaUrl(item('a', { local_path: '/m/a #1.mp4' }), 7878)).toBe('http://localhost:7878/files/m/a%20%231.mp4');
    expect(mediaUrl(item('a', { proxy_path: 'C:\\p\\a.mp4' }), 7878)).toBe('http://localhost:7878/files/C:/p/a.mp4');
    expect(mediaUrl(item('a', { local_path: null }), 7878)).toBeNull();
  });

  it('zooms about the pointer: four steps up give 1.25^4, down stops at 1', () => {
    const P = 2000;
    let z = { zoom: 1, centre: 0.5 };
    const f = 0.3;
    const under = (s: typeof z) => {
      const w = peakWindow(P, s.zoom, s.centre);
      return w.start + f * w.count;
    };
    const before = under(z);
    for (let i = 0; i < 4; i++) {
      z = wheelZoom(P, z.zoom, z.centre, f, -100);
      expect(Math.abs(under(z) - before)).toBeLessThanOrEqual(1);
    }
    expect(z.zoom).toBeCloseTo(2.441, 3);
    for (let i = 0; i < 10; i++) z = wheelZoom(P, z.zoom, z.centre, f, 100);
    expect(z.zoom).toBe(1);
    expect(peakWindow(P, 1, z.centre)).toEqual({ start: 0, count: P });
    let big = { zoom: 1, centre: 0.5 };
    for (let i = 0; i < 30; i++) big = wheelZoom(P, big.zoom, big.centre, 0.9, -1);
    expect(big.zoom).toBe(20);
  });

  it('shows the right peak window, played mark and clicked time', () => {
    const w = peakWindow(200, 4, 0.9);
    expect(w).toEqual({ start: 150, count: 50 }); // clamped to the end
    expect(peakWindow(200, 4, 0.5)).toEqual({ start: 75, count: 50 });
    expect(peakWindow(3, 20, 0.5)).toEqual({ start: 1, count: 1 });
    expect(playedMark(1.5, 3, 200, 75)).toBe(25);
    expect(playedMark(1.5, null, 200, 0)).toBe(-1);
    expect(waveTime({ start: 75, count: 50 }, 200, 0.5, 4)).toBe(2);
    expect(waveTime({ start: 0, count: 200 }, 200, 1, 4)).toBe(4);
  });

  it('runs queued calls one after the other, each after the one before has answered', async () => {
    const q = new SerialQueue();
    const log: string[] = [];
    const pending: Array<() => void> = [];
    const call = (name: string) => () =>
      new Promise<void>((resolve) => {
        log.push(`start ${name}`);
        pending.push(() => {
          log.push(`end ${name}`);
          resolve();
        });
      });
    void q.push(call('a'));
    const last = q.push(call('b'));
    await Promise.resolve();
    expect(log).toEqual(['start a']);
    pending.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    expect(log).toEqual(['start a', 'end a', 'start b']);
    pending.shift()!();
    await last;
    // a failing task does not stop the queue
    const err = console.error;
    console.error = () => {};
    void q.push(() => Promise.reject('media not found'));
    await q.push(async () => void log.push('after'));
    console.error = err;
    expect(log.at(-1)).toBe('after');
  });
});

describe('player view', () => {
  it('places the lines and the fill', () => {
    expect(linePercent(30, 120)).toBe(25);
    expect(linePercent(90, 120)).toBe(75);
    expect(linePercent(0, 120)).toBeNull();
    expect(linePercent(30, null)).toBeNull();
    expect(linePercent(null, 120)).toBeNull();
    expect(progressPercent(60, 120)).toBe(50);
    expect(progressPercent(60, null)).toBe(0);
  });

  it('seeks by click and by arrow', () => {
    expect(clickTarget(0.75, 120)).toBe(90);
    expect(clickTarget(0.75, null)).toBeNull();
    expect(clickTarget(0.75, 0)).toBeNull();
    expect(arrowTarget(4, 'ArrowLeft')).toBe(0);
    expect(arrowTarget(115, 'ArrowRight')).toBe(125);
  });
});
