import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { BayModel, cardPlayback, syncCardPlayback, type CardPlayback } from './bay';
import { FakeShell } from './fake_shell';
import { createConsoleStores } from './stores';
import { item, scene } from './test_fixtures';
import type { MediaItem } from './types';

const PLAYBACK = ['play_to_ndi', 'pause_ndi', 'stop_video', 'stop_audio', 'stop_mix_clip', 'set_clip_volume', 'set_loop_mode', 'webhook_fire'];

let shell: FakeShell;
let t: number;
let stops: Array<() => void>;

beforeEach(() => {
  vi.useFakeTimers();
  shell = new FakeShell().install();
  for (const cmd of PLAYBACK) shell.answer(cmd, null);
  t = 1_000_000;
  stops = [];
});
afterEach(() => {
  for (const stop of stops) stop();
  vi.useRealTimers();
  vi.restoreAllMocks();
  FakeShell.remove();
});

const audio = (id: string, over: Partial<MediaItem> = {}) => item(id, { kind: 'local_audio', ...over });

/** A started bay over one scene of `items`, with a clock the test moves. */
async function bay(items: MediaItem[]) {
  const stores = createConsoleStores(null);
  stores.mediaItems.set(items);
  stores.scenes.set([scene('s1', items.map((m) => m.id)), scene('s2', [])]);
  stores.activeSceneId.set('s1');
  const refresh = vi.fn(() => Promise.resolve());
  const model = new BayModel(stores, { now: () => t, refresh });
  stops.push(model.start());
  await vi.advanceTimersByTimeAsync(0); // the listeners are registered
  shell.calls = [];
  return { model, stores, refresh, card: (m: MediaItem) => cardPlayback(model.view, m) };
}

const notices = () => shell.callsOf('webhook_fire').map((a) => [a.event, a.clipId]);
const settle = () => vi.advanceTimersByTimeAsync(0);

describe('firing', () => {
  it('replaces the live video without a stop: two start notices, A turns inactive', async () => {
    const [a, b] = [item('a'), item('b')];
    const { model, stores, card } = await bay([a, b]);
    await model.fire('a');
    await model.fire('b');
    expect(get(stores.currentMediaId)).toBe('b');
    expect(card(a).isActive).toBe(false);
    expect(card(b)).toMatchObject({ isActive: true, isPaused: false, playProgress: 0 });
    expect(shell.names().filter((n) => n !== 'webhook_fire')).toEqual(['play_to_ndi', 'play_to_ndi']);
    expect(notices()).toEqual([['start', 'a'], ['start', 'b']]);
  });

  it('restarts an audio clip fired again at its in point; the others run on', async () => {
    const [x, y] = [audio('x', { in_marker_secs: 1.5, duration_secs: 30 }), audio('y', { duration_secs: 30 })];
    const { model, stores } = await bay([x, y]);
    await model.fire('x');
    await model.fire('y');
    t += 5000;
    await model.fire('x');
    expect(model.view.audioClocks).toEqual(new Map([['x', t - 1500], ['y', t - 5000]]));
    expect(get(stores.currentAudioId)).toBe('x');
    expect(shell.callsOf('play_to_ndi')).toEqual([{ id: 'x', startSecs: 1.5 }, { id: 'y' }, { id: 'x', startSecs: 1.5 }]);
  });

  it('puts back what was on air when a fire or resume is refused, reports it, sends no start', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const report = vi.fn();
    const stores = createConsoleStores(null);
    const [a, b, x] = [item('a', { name: 'Opener' }), item('b', { name: 'Missing' }), audio('x', { name: 'Bed', duration_secs: 30 })];
    stores.mediaItems.set([a, b, x]);
    stores.scenes.set([scene('s1', ['a', 'b', 'x'])]);
    stores.activeSceneId.set('s1');
    const model = new BayModel(stores, { now: () => t, report });
    stops.push(model.start());
    await settle();
    await model.fire('a');
    t += 3000;
    await model.fire('x');
    t += 1000;
    await model.pauseAudio('x');
    shell.calls = [];
    shell.fail('play_to_ndi', 'no local file for this media item');

    // Optimistic while the call runs, then back to what it was.
    const fired = model.fire('b');
    expect(cardPlayback(model.view, b).isActive).toBe(true);
    await fired;
    expect(model.view.currentMediaId).toBe('a');
    expect(model.view.videoStart).toBe(t - 4000);
    expect(cardPlayback(model.view, b).isActive).toBe(false);

    await model.resumeAudio('x');
    expect(cardPlayback(model.view, x)).toMatchObject({ isActive: true, isPaused: true });
    expect(model.view.pausedAudio.get('x')).toBe(1);

    await model.pauseVideo();
    const pausedAt = model.view.pausedAt;
    await model.resumeVideo();
    expect(model.view).toMatchObject({ currentMediaId: 'a', videoPaused: true, pausedAt });

    // Audio fired fresh and refused: no clock, the last audio clip named as before.
    await model.stopAudioClip('x');
    await model.fire('x');
    expect(model.view.audioClocks.has('x')).toBe(false);

    expect(notices()).toEqual([['pause', 'a'], ['stop', 'x']]);
    expect(report.mock.calls.map(([n]) => n)).toEqual([
      { source: 'Playout', severity: 'error', message: 'Missing: no local file for this media item' },
      { source: 'Playout', severity: 'error', message: 'Bed: no local file for this media item' },
      { source: 'Playout', severity: 'error', message: 'Opener: no local file for this media item' },
      { source: 'Playout', severity: 'error', message: 'Bed: no local file for this media item' },
    ]);
    expect(errors).toHaveBeenCalledWith('[play_to_ndi]', 'no local file for this media item');
  });

  it('leaves a later fire alone when an earlier one is refused', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const [a, b] = [item('a'), item('b')];
    const { model } = await bay([a, b]);
    shell.next('play_to_ndi', 'hold');
    const first = model.fire('a');
    const second = model.fire('b');
    shell.releaseError('play_to_ndi', 'no local file for this media item');
    await Promise.all([first, second]);
    expect(model.view.currentMediaId).toBe('b');
    expect(notices()).toEqual([['start', 'b']]);
  });

  it('hands the preview panel the fired video while it is open', async () => {
    const [a, x] = [item('a'), audio('x')];
    const { model, stores } = await bay([a, x]);
    await model.fire('a');
    expect(model.view.previewItem).toBeNull();
    stores.previewMode.set(true);
    await model.fire('a');
    await model.fire('x');
    expect(model.view.previewItem?.id).toBe('a');
    expect(model.view.lastFiredId).toBe('x');
    // The trim panel keeps its clip when the live clip stops.
    model.stopVideo();
    expect(model.view.previewItem?.id).toBe('a');
  });

  it.each([
    ['0.4 s', { duration_secs: 0.4 }, 400],
    ['0.05 s', { duration_secs: 0.05 }, 120],
    ['a 0.5 s trim of a long clip', { duration_secs: 30, in_marker_secs: 10, out_marker_secs: 10.5 }, 500],
    ['1 s', { duration_secs: 1 }, 0],
    ['no duration', { duration_secs: null }, 0],
  ])('flashes an audio clip of %s for the right time', async (_what, over, ms) => {
    const x = audio('x', over);
    const { model, card } = await bay([x]);
    await model.fire('x');
    expect(card(x).flash).toBe(ms > 0);
    if (ms === 0) return;
    await vi.advanceTimersByTimeAsync(ms - 1);
    expect(card(x).flash).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(card(x).flash).toBe(false);
  });

  it('runs a re-flash its full time and never flashes video', async () => {
    const [x, v] = [audio('x', { duration_secs: 0.4 }), item('v', { duration_secs: 0.4 })];
    const { model, card } = await bay([x, v]);
    await model.fire('x');
    await vi.advanceTimersByTimeAsync(300);
    await model.fire('x');
    await model.fire('v');
    expect(card(v).flash).toBe(false);
    await vi.advanceTimersByTimeAsync(300);
    expect(card(x).flash).toBe(true);
    await vi.advanceTimersByTimeAsync(100);
    expect(card(x).flash).toBe(false);
  });
});

describe('tick', () => {
  it('loops an audio clip from its out point back to its in point', async () => {
    const x = audio('x', { duration_secs: 10, in_marker_secs: 2, out_marker_secs: 5, loop_mode: true });
    const { model, card } = await bay([x]);
    await model.fire('x');
    t += 2900;
    model.tick();
    expect(card(x).playProgress).toBeCloseTo(0.49);
    t += 100.4;
    model.tick();
    // The 0.4 ms played past the out point belong to the new pass.
    expect(model.view.audioClocks.get('x')).toBeCloseTo(t - 2000.4, 6);
    expect(card(x).playProgress).toBeCloseTo(0.2);
  });

  it.each([
    ['audio', audio('x', { duration_secs: 3, loop_mode: true })],
    ['video', item('x', { duration_secs: 3, loop_mode: true })],
  ])('shows and resumes a looping %s clip at its place within the current pass', async (_kind, x) => {
    const { model, card } = await bay([x]);
    await model.fire('x');
    // Ticks at 2.9 s, then nothing until the pause 0.2 s into the second pass, then ten passes on.
    t += 2900;
    model.tick();
    t += 300;
    await (x.kind === 'local_audio' ? model.pauseAudio('x') : model.pauseVideo());
    expect(card(x)).toMatchObject({ isActive: true, isPaused: true });
    expect(card(x).playProgress).toBeCloseTo(0.2 / 3, 6);
    shell.calls = [];
    await (x.kind === 'local_audio' ? model.resumeAudio('x') : model.resumeVideo());
    expect(shell.callsOf('play_to_ndi')[0].startSecs).toBeCloseTo(0.2, 6);
    t += 30_000 + 1500;
    model.tick();
    expect(card(x).playProgress).toBeCloseTo(1.7 / 3, 6);
  });

  it('drops a clip that ends, skips one without duration, and keeps clips of another scene on air', async () => {
    const [ends, unknown, other] = [audio('e', { duration_secs: 3 }), audio('u', { duration_secs: 0 }), audio('o', { duration_secs: 60 })];
    const { model, stores, card } = await bay([ends, unknown, other]);
    for (const id of ['e', 'u', 'o']) await model.fire(id);
    t += 2999;
    model.tick();
    expect([...model.view.audioClocks.keys()]).toEqual(['e', 'u', 'o']);
    expect(card(unknown).playProgress).toBeNull();
    t += 1;
    model.tick();
    expect([...model.view.audioClocks.keys()]).toEqual(['u', 'o']);
    expect(card(ends).isActive).toBe(false);
    stores.activeSceneId.set('s2');
    t += 1000;
    model.tick();
    expect([...model.view.audioClocks.keys()]).toEqual(['u', 'o']);
    expect(card(other).playProgress).toBeCloseTo(4 / 60, 6);
    stores.mediaItems.set([unknown]);
    model.tick();
    expect([...model.view.audioClocks.keys()]).toEqual(['u']);
    expect(shell.names()).not.toContain('stop_mix_clip');
  });

  it('gives short clips no progress', async () => {
    const s = audio('s', { duration_secs: 0.6 });
    const { model, card } = await bay([s]);
    await model.fire('s');
    t += 300;
    model.tick();
    expect(model.view.audioClocks.has('s')).toBe(true);
    expect(card(s).playProgress).toBeNull();
  });

  it('moves the live video in half-second steps, holds it paused and stops at 1', async () => {
    const a = item('a', { duration_secs: 4, in_marker_secs: 1 });
    const { model, card } = await bay([a]);
    await model.fire('a');
    await vi.advanceTimersByTimeAsync(0);
    t += 1000;
    await vi.advanceTimersByTimeAsync(500);
    expect(card(a).playProgress).toBeCloseTo(0.5);
    await model.pauseVideo();
    t += 10_000;
    model.tick();
    expect(card(a)).toMatchObject({ isPaused: true, playProgress: 0.5 });
    await model.resumeVideo();
    t += 10_000;
    model.tick();
    expect(card(a).playProgress).toBe(1);
  });

  it('shows a looping video its position within the current pass', async () => {
    // In 2 s, out 6 s, 10 s long: each pass runs 4 s from the in point.
    const a = item('a', { duration_secs: 10, in_marker_secs: 2, out_marker_secs: 6, loop_mode: true });
    const { model, card } = await bay([a]);
    await model.fire('a');
    for (const [afterMs, position] of [[3000, 5], [1000, 2], [1500, 3.5], [8000, 3.5]] as const) {
      t += afterMs;
      model.tick();
      expect(card(a).playProgress).toBeCloseTo(position / 10, 9);
    }
    await model.pauseVideo();
    expect(model.view.pausedAt).toBeCloseTo(3.5, 9);
  });

  it('gives a video without duration no progress', async () => {
    const a = item('a', { duration_secs: null });
    const { model, card } = await bay([a]);
    await model.fire('a');
    t += 5000;
    model.tick();
    expect(card(a).playProgress).toBe(0);
  });
});

describe('pause, resume and stop', () => {
  it('stores at most the duration when pausing audio, and resumes there', async () => {
    const x = audio('x', { duration_secs: 4 });
    const { model, card } = await bay([x]);
    await model.fire('x');
    t += 4200;
    await model.pauseAudio('x');
    expect(model.view.pausedAudio.get('x')).toBe(4);
    expect(card(x)).toMatchObject({ isActive: true, isPaused: true, playProgress: 1 });
    await model.resumeAudio('x');
    expect(model.view.audioClocks.get('x')).toBe(t - 4000);
    expect(shell.calls.filter(([c]) => c !== 'webhook_fire')).toEqual([
      ['play_to_ndi', { id: 'x' }],
      ['stop_mix_clip', { id: 'x' }],
      ['play_to_ndi', { id: 'x', startSecs: 4 }],
    ]);
    expect(notices()).toEqual([['start', 'x'], ['pause', 'x'], ['start', 'x']]);
  });

  it('resumes a video paused at 0 with startSecs 0 sent', async () => {
    const a = item('a');
    const { model } = await bay([a]);
    await model.fire('a');
    await model.pauseVideo();
    await model.pauseVideo();
    await model.resumeVideo();
    await model.resumeVideo();
    expect(shell.calls.filter(([c]) => c !== 'webhook_fire')).toEqual([
      ['play_to_ndi', { id: 'a' }],
      ['pause_ndi', {}],
      ['play_to_ndi', { id: 'a', startSecs: 0 }],
    ]);
    expect(notices()).toEqual([['start', 'a'], ['pause', 'a'], ['start', 'a']]);
  });

  it('sets the resumed clock before play_to_ndi answers', async () => {
    const a = item('a', { duration_secs: 100 });
    const { model, card } = await bay([a]);
    await model.fire('a');
    t += 10_000;
    await model.pauseVideo();
    t += 50_000;
    shell.hold('play_to_ndi');
    const resumed = model.resumeVideo();
    t += 500;
    model.tick();
    expect(card(a).playProgress).toBeCloseTo(0.105);
    shell.release('play_to_ndi', null);
    await resumed;
  });

  it('stops one audio clip with a stop notice and leaves the last-started id', async () => {
    const [x, y] = [audio('x'), audio('y')];
    const { model, stores, card } = await bay([x, y]);
    await model.fire('x');
    await model.fire('y');
    await model.stopAudioClip('y');
    expect([card(x).isActive, card(y).isActive, get(stores.currentAudioId)]).toEqual([true, false, 'y']);
    expect(shell.callsOf('stop_mix_clip')).toEqual([{ id: 'y' }]);
    expect(notices().at(-1)).toEqual(['stop', 'y']);
  });

  it('Stop All: both commands, one stop for the audio clip started last and one for the video', async () => {
    const clips = [audio('x'), audio('y'), audio('z'), item('v')];
    const { model, stores } = await bay(clips);
    for (const id of ['x', 'y', 'z', 'v']) await model.fire(id);
    await model.pauseAudio('x');
    shell.calls = [];
    model.stopAll();
    await settle();
    expect(shell.names().filter((n) => n !== 'webhook_fire')).toEqual(['stop_video', 'stop_audio']);
    expect(notices()).toEqual([['stop', 'v'], ['stop', 'z']]);
    expect([get(stores.currentMediaId), get(stores.currentAudioId), model.view.pausedAudio.size, model.view.audioClocks.size]).toEqual([null, null, 0, 0]);

    shell.calls = [];
    model.stopAll();
    await settle();
    expect(shell.names()).toEqual(['stop_video', 'stop_audio']);
  });

  it('still sends a stop for the last-started clip that ended on its own', async () => {
    const x = audio('x', { duration_secs: 2 });
    const { model } = await bay([x]);
    await model.fire('x');
    t += 3000;
    model.tick();
    shell.calls = [];
    model.stopAllAudio();
    await settle();
    expect(notices()).toEqual([['stop', 'x']]);
  });
});

describe('back-end events', () => {
  it('clears the live video or a running clip on "kvq-clip-ended", never a paused one', async () => {
    const [v, x, p] = [item('v', { duration_secs: 60 }), audio('x', { duration_secs: 60 }), audio('p', { duration_secs: 60 })];
    const { model, stores, card } = await bay([v, x, p]);
    for (const id of ['v', 'x', 'p']) await model.fire(id);
    await model.pauseAudio('p');
    t += 1000;
    model.tick();
    shell.calls = [];
    const before = model.view;
    for (const bad of ['nobody', 42, null]) shell.emit('kvq-clip-ended', bad);
    expect(model.view).toBe(before);
    shell.emit('kvq-clip-ended', 'v');
    shell.emit('kvq-clip-ended', 'x');
    shell.emit('kvq-clip-ended', 'p');
    expect(get(stores.currentMediaId)).toBeNull();
    expect([card(v).isActive, card(x).isActive, card(p).isPaused]).toEqual([false, false, true]);
    expect(model.view.audioProgress.has('x')).toBe(false);
    await settle();
    expect(shell.calls).toEqual([]);
  });

  it('sets the levels, 0 for a payload that is no number', async () => {
    const [v, x] = [item('v'), audio('x')];
    const { model, card } = await bay([v, x]);
    await model.fire('v');
    await model.fire('x');
    shell.emit('kvq-video-audio-level', 0.7);
    shell.emit('kvq-audio-level', 0.3);
    expect([card(v).audioLevel, card(x).audioLevel]).toEqual([0.7, 0.3]);
    shell.emit('ndi-audio-level', '0.9');
    shell.emit('ndi-audio-clip-level');
    expect([card(v).audioLevel, card(x).audioLevel]).toEqual([0, 0]);
    shell.emit('ndi-audio-level', 0.2);
    expect(card(item('idle')).audioLevel).toBe(0);
  });

  it('mirrors remote starts and stops without invoking anything', async () => {
    const [v, x, p] = [item('v'), audio('x', { duration_secs: 0.3 }), audio('p')];
    const { model, stores, card } = await bay([v, x, p]);
    await model.fire('p');
    await model.pauseAudio('p');
    shell.calls = [];
    shell.emit('api-play', { id: 'x', audioOnly: true, startSecs: 2 });
    expect(model.view.audioClocks.get('x')).toBe(t - 2000);
    expect([get(stores.currentAudioId), card(x).flash]).toEqual(['x', true]);
    shell.emit('api-play', { id: 'v', audioOnly: false });
    expect(model.view.videoStart).toBe(t);
    expect(get(stores.currentMediaId)).toBe('v');
    shell.emit('api-play', { audioOnly: true });
    shell.emit('api-play', 'v');

    shell.emit('api-stop');
    expect([get(stores.currentMediaId), get(stores.currentAudioId), model.view.audioClocks.size]).toEqual([null, null, 0]);
    expect(card(p)).toMatchObject({ isActive: true, isPaused: true });
    await settle();
    expect(shell.calls).toEqual([]);
  });

  it('stops following events and the tick when torn down', async () => {
    const a = item('a');
    const { model } = await bay([a]);
    stops.pop()!();
    expect(shell.listenerCount('kvq-clip-ended')).toBe(0);
    await model.fire('a');
    shell.emit('kvq-clip-ended', 'a');
    expect(model.view.currentMediaId).toBe('a');
  });
});

describe('volume, loop and scrub ordering', () => {
  it('never has two volume calls of one clip in flight, and sends the last value last', async () => {
    const [x, y] = [audio('x'), audio('y')];
    const { model, card } = await bay([x, y]);
    shell.hold('set_clip_volume');
    for (let i = 1; i <= 30; i++) model.setVolume('x', i / 30);
    model.setVolume('y', 0.25);
    expect(card(x).clipVolume).toBe(1);
    expect(shell.callsOf('set_clip_volume')).toEqual([{ id: 'x', vol: 1 / 30 }, { id: 'y', vol: 0.25 }]);
    // answers go oldest first, so the calls not yet answered are the tail of those sent
    let answered = 0;
    const inFlight = (id: string) => shell.callsOf('set_clip_volume').slice(answered).filter((a) => a.id === id).length;
    while (shell.heldCount('set_clip_volume') > 0) {
      expect([inFlight('x') <= 1, inFlight('y') <= 1]).toEqual([true, true]);
      shell.release('set_clip_volume', null);
      answered++;
      await settle();
    }
    expect(shell.callsOf('set_clip_volume')).toEqual([{ id: 'x', vol: 1 / 30 }, { id: 'y', vol: 0.25 }, { id: 'x', vol: 1 }]);
  });

  it('goes on after a failed volume call and logs it', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    shell.next('set_clip_volume', { error: 'media not found' });
    const { model } = await bay([audio('x')]);
    model.setVolume('x', 0.2);
    model.setVolume('x', 0.3);
    await settle();
    expect(shell.callsOf('set_clip_volume').map((a) => a.vol)).toEqual([0.2, 0.3]);
    expect(errors).toHaveBeenCalledWith('[volume]', 'media not found');
  });

  it('takes the volumes from the scene again when it changes', async () => {
    const x = audio('x', { volume_scale: 0.4 });
    const { model, stores, card } = await bay([x]);
    expect(card(x).clipVolume).toBe(0.4);
    model.setVolume('x', 0.9);
    expect(card(x).clipVolume).toBe(0.9);
    stores.mediaItems.set([{ ...x, volume_scale: 0.6 }]);
    expect(card(x).clipVolume).toBe(0.6);
  });

  it('sends a drag as plain calls, then the forced release position last, after the call in flight', async () => {
    const a = item('a', { duration_secs: 60 });
    const { model } = await bay([a]);
    await model.fire('a');
    shell.calls = [];
    shell.hold('play_to_ndi');
    for (const secs of [5, 10, 15, 20]) model.scrub('a', secs, false);
    model.scrub('a', 20, true);
    expect(shell.callsOf('play_to_ndi')).toEqual([{ id: 'a', startSecs: 5 }]);
    expect(model.view.videoStart).toBe(t - 20_000);
    shell.release('play_to_ndi', null);
    await settle();
    shell.release('play_to_ndi', null);
    await settle();
    expect(shell.callsOf('play_to_ndi')).toEqual([{ id: 'a', startSecs: 5 }, { id: 'a', startSecs: 20, force: true }]);
    expect(notices()).toEqual([]);
  });

  it('resumes a paused video or audio clip it scrubs, with one start notice', async () => {
    const [v, x] = [item('v', { duration_secs: 60 }), audio('x', { duration_secs: 60 })];
    const { model, card } = await bay([v, x]);
    await model.fire('v');
    await model.fire('x');
    await model.pauseVideo();
    await model.pauseAudio('x');
    shell.calls = [];
    for (const [id, secs, final] of [['v', 30, false], ['v', 31, true], ['x', 12, false], ['x', 13, true]] as const) model.scrub(id, secs, final);
    expect(card(v)).toMatchObject({ isActive: true, isPaused: false });
    expect(card(x)).toMatchObject({ isActive: true, isPaused: false });
    expect(model.view.videoStart).toBe(t - 31_000);
    expect(model.view.audioClocks.get('x')).toBe(t - 13_000);
    await settle();
    expect(notices()).toEqual([['start', 'v'], ['start', 'x']]);
    expect(shell.names().filter((n) => n !== 'webhook_fire')).toEqual(['play_to_ndi', 'play_to_ndi', 'play_to_ndi', 'play_to_ndi']);
  });

  it('switches looping, then reloads the library, also when the call fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { model, refresh } = await bay([audio('x')]);
    await model.toggleLoop('x', true);
    shell.fail('set_loop_mode', 'not implemented yet: set_loop_mode');
    await model.toggleLoop('x', false);
    expect(shell.callsOf('set_loop_mode')).toEqual([{ id: 'x', enabled: true }, { id: 'x', enabled: false }]);
    expect(refresh).toHaveBeenCalledTimes(2);
  });
});

describe('per-card playback', () => {
  it('replaces only the entries a change moved, and drops cards that left the scene', async () => {
    const [a, b, c] = [item('a'), item('b'), audio('c', { duration_secs: 30 })];
    const { model } = await bay([a, b, c]);
    const cards = new Map<string, CardPlayback>();
    syncCardPlayback(cards, model.view, [a, b, c]);
    const first = new Map(cards);
    await model.fire('c');
    t += 3000;
    model.tick();
    syncCardPlayback(cards, model.view, [a, b, c]);
    expect(cards.get('a')).toBe(first.get('a'));
    expect(cards.get('b')).toBe(first.get('b'));
    expect(cards.get('c')).toMatchObject({ isActive: true, playProgress: 0.1 });
    syncCardPlayback(cards, model.view, [c]);
    expect([...cards.keys()]).toEqual(['c']);
  });

  it('given the view it followed last, looks at the cards either view engages: a stopped clip turns idle, a new volume reaches its card', async () => {
    const [a, b, c] = [item('a'), item('b'), audio('c', { duration_secs: 30 })];
    const { model } = await bay([a, b, c]);
    const cards = new Map<string, CardPlayback>();
    let before = model.view;
    syncCardPlayback(cards, before, [a, b, c]);
    const follow = () => {
      syncCardPlayback(cards, model.view, [a, b, c], before);
      before = model.view;
    };
    const idle = cards.get('a');
    await model.fire('c');
    t += 3000;
    model.tick();
    follow();
    expect(cards.get('c')).toMatchObject({ isActive: true, playProgress: 0.1 });
    expect(cards.get('a')).toBe(idle);
    void model.stopAudioClip('c');
    follow();
    expect(cards.get('c')).toEqual(idle);
    model.setVolume('b', 0.5);
    follow();
    expect(cards.get('b')).toMatchObject({ clipVolume: 0.5 });
    expect(cards.get('a')).toBe(idle);
  });
});
