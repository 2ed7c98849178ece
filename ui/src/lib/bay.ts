// The media bay's picture of what is on air, and the commands its cards send. The outputs
// report little back (a clip end, levels, remote starts and stops), so the bay keeps its
// own clocks: one live video clip, any number of mixed audio clips, where each stands,
// when each ends or loops, and which short clips flash.
import { get, type Readable, type Writable } from 'svelte/store';
import { api as backEnd, type Api } from './commands';
import { isAudioItem, SHORT_CLIP_SECS } from './card_values';
import { onEvent, type EventName, type EventTable } from './events';
import { LatestSender } from './latest';
import { pushMessage } from './messages';
import type { MediaItem, WebhookEvent } from './types';
import type { Unlisten } from './bridge';

export const TICK_MS = 500;
/** The context key under which the console's root hands the screens its one bay model. */
export const BAY_CONTEXT_KEY = 'bay';
export const MIN_FLASH_MS = 120;

export type BayApi = Pick<Api, 'playToNdi' | 'pauseNdi' | 'stopVideo' | 'stopAudio' | 'stopMixClip' | 'setClipVolume' | 'setLoopMode' | 'webhookFire'>;

export interface BayStores {
  /** The whole library: what is on air need not be in the scene shown. */
  mediaItems: Readable<MediaItem[]>;
  currentMediaId: Writable<string | null>;
  currentAudioId: Writable<string | null>;
  previewMode: Readable<boolean>;
}

export interface BayOptions {
  api?: BayApi;
  refresh?: () => Promise<void>;
  /** Wall-clock milliseconds. */
  now?: () => number;
  /** Where a refused start reaches the operator: the message log. */
  report?: (notice: { source: string; severity: string; message: string }) => void;
}

/** The message log's source for starts the outputs refused. */
export const PLAYOUT_SOURCE = 'Playout';

/** What the bay knows, as one immutable snapshot per change. */
export interface BayView {
  currentMediaId: string | null;
  /** Wall-clock ms at which the live clip would have been at position 0. */
  videoStart: number | null;
  videoPaused: boolean;
  pausedAt: number;
  videoProgress: number;
  videoLevel: number;
  audioClocks: ReadonlyMap<string, number>;
  audioProgress: ReadonlyMap<string, number>;
  pausedAudio: ReadonlyMap<string, number>;
  currentAudioId: string | null;
  mixLevel: number;
  flashes: ReadonlyMap<string, number>;
  cardVolumes: ReadonlyMap<string, number>;
  lastFiredId: string | null;
  previewItem: MediaItem | null;
}

/** The playback properties the bay hands one card. */
export interface CardPlayback {
  isActive: boolean;
  isPaused: boolean;
  playProgress: number | null;
  flash: boolean;
  audioLevel: number;
  clipVolume: number;
}

export function cardPlayback(v: BayView, item: MediaItem): CardPlayback {
  const id = item.id;
  const live = v.currentMediaId === id;
  const paused = v.pausedAudio.get(id);
  const running = v.audioClocks.has(id);
  let playProgress: number | null;
  if (live) playProgress = v.videoProgress;
  else if (paused !== undefined) playProgress = paused / (item.duration_secs || 1);
  else playProgress = v.audioProgress.get(id) ?? null;
  return {
    isActive: live || running || paused !== undefined,
    isPaused: (live && v.videoPaused) || paused !== undefined,
    playProgress,
    flash: v.flashes.has(id),
    audioLevel: live ? v.videoLevel : running ? v.mixLevel : 0,
    clipVolume: v.cardVolumes.get(id) ?? 1,
  };
}

/** A card the bay has no entry for (yet): nothing playing, full volume. */
export const IDLE_PLAYBACK: CardPlayback = { isActive: false, isPaused: false, playProgress: null, flash: false, audioLevel: 0, clipVolume: 1 };

function samePlayback(a: CardPlayback, b: CardPlayback): boolean {
  return (
    a.isActive === b.isActive &&
    a.isPaused === b.isPaused &&
    a.playProgress === b.playProgress &&
    a.flash === b.flash &&
    a.audioLevel === b.audioLevel &&
    a.clipVolume === b.clipVolume
  );
}

/** The ids whose card a view shows as anything but idle. */
function engagedIds(v: BayView): Set<string> {
  const ids = new Set<string>([...v.audioClocks.keys(), ...v.audioProgress.keys(), ...v.pausedAudio.keys(), ...v.flashes.keys()]);
  if (v.currentMediaId !== null) ids.add(v.currentMediaId);
  return ids;
}

const indexes = new WeakMap<readonly MediaItem[], Map<string, MediaItem>>();

/** The items of a list by id, made once per list. */
export function itemIndex(items: readonly MediaItem[]): Map<string, MediaItem> {
  let index = indexes.get(items);
  if (!index) {
    index = new Map();
    for (const m of items) if (!index.has(m.id)) index.set(m.id, m);
    indexes.set(items, index);
  }
  return index;
}

/**
 * Brings `cards` (id to playback properties, one entry per card) up to `v`, replacing only the
 * entries that changed: a reactive map then redraws only the cards whose playback moved, not
 * a scene of a thousand on every tick. Given the view the entries were made from (`before`,
 * over the same items), it looks only at the cards either view engages: a tick moves the
 * few clips that play, and a pass over the whole scene on each would cost the page more
 * than the redraw.
 */
export function syncCardPlayback(cards: Map<string, CardPlayback>, v: BayView, items: readonly MediaItem[], before?: BayView): void {
  if (before !== undefined && before.cardVolumes === v.cardVolumes) {
    const index = itemIndex(items);
    const ids = engagedIds(before);
    for (const id of engagedIds(v)) ids.add(id);
    for (const id of ids) {
      const item = index.get(id);
      if (item !== undefined) update(cards, item, v);
    }
    return;
  }
  const ids = new Set<string>();
  for (const item of items) {
    ids.add(item.id);
    update(cards, item, v);
  }
  for (const id of [...cards.keys()]) if (!ids.has(id)) cards.delete(id);
}

function update(cards: Map<string, CardPlayback>, item: MediaItem, v: BayView) {
  const next = cardPlayback(v, item);
  const before = cards.get(item.id);
  if (before === undefined || !samePlayback(before, next)) cards.set(item.id, next);
}

/** Out point (else duration, else 0) less in point, never below 0. */
export function effectiveLength(item: MediaItem): number {
  return Math.max(0, (item.out_marker_secs ?? item.duration_secs ?? 0) - (item.in_marker_secs ?? 0));
}

/**
 * The clock of a looping clip moved on by the passes it has completed: the outputs restart
 * it at its in point each time it reaches its out point (or its end), so the position shown
 * is the one within the current pass. The part of a pass played since the last restart is
 * kept: a clock reset to the in point on a tick would lag the program by up to a tick.
 */
export function loopedStart(item: MediaItem, start: number, now: number): number {
  const inPoint = item.in_marker_secs ?? 0;
  const outPoint = item.out_marker_secs ?? item.duration_secs ?? 0;
  const passMs = Math.round((outPoint - inPoint) * 1000);
  const position = now - start;
  if (outPoint <= 0 || position < outPoint * 1000) return start;
  if (passMs <= 0) return now - Math.round(inPoint * 1000);
  const passes = Math.floor((position - outPoint * 1000) / passMs) + 1;
  return start + passes * passMs;
}

/** A clip's clock as the outputs run it: moved on by its passes when it loops. */
function clockOf(item: MediaItem | undefined, start: number, now: number): number {
  return item?.loop_mode ? loopedStart(item, start, now) : start;
}

function levelOf(payload: unknown): number {
  return typeof payload === 'number' && Number.isFinite(payload) ? payload : 0;
}

function sameMap(a: ReadonlyMap<string, number>, b: ReadonlyMap<string, number>): boolean {
  if (a.size !== b.size) return false;
  for (const [k, v] of a) if (b.get(k) !== v) return false;
  return true;
}

function logFailure(tag: string) {
  return (e: unknown) => console.error(tag, e);
}

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

const ignore = () => {};

export class BayModel {
  private readonly api: BayApi;
  private readonly refresh: () => Promise<void>;
  private readonly now: () => number;
  private readonly report: NonNullable<BayOptions['report']>;
  private readonly sender = new LatestSender();

  private videoStart: number | null = null;
  private videoPaused = false;
  private pausedAt = 0;
  private videoProgress = 0;
  private videoLevel = 0;
  private audioClocks = new Map<string, number>();
  private audioProgress = new Map<string, number>();
  private pausedAudio = new Map<string, number>();
  private mixLevel = 0;
  private flashes = new Map<string, number>();
  private flashTimers = new Set<ReturnType<typeof setTimeout>>();
  private cardVolumes = new Map<string, number>();
  private lastFiredId: string | null = null;
  private previewItem: MediaItem | null = null;

  /** Mirrors of the stores while started; read through get() otherwise. */
  private items: MediaItem[] | null = null;
  private liveId: string | null | undefined = undefined;
  private audioId: string | null | undefined = undefined;

  private snapshot: BayView;
  private readonly subscribers = new Set<(v: BayView) => void>();

  constructor(
    private readonly stores: BayStores,
    options: BayOptions = {},
  ) {
    this.api = options.api ?? backEnd;
    this.refresh = options.refresh ?? (() => Promise.resolve());
    this.now = options.now ?? Date.now;
    this.report = options.report ?? pushMessage;
    this.snapshot = this.makeSnapshot();
  }

  /** Store contract: the current view now, then every change. */
  subscribe(run: (v: BayView) => void): () => void {
    this.subscribers.add(run);
    run(this.snapshot);
    return () => void this.subscribers.delete(run);
  }

  get view(): BayView {
    return this.snapshot;
  }

  /**
   * Follows the stores and the back end's playback events and runs the tick. Answers the
   * teardown, which also cancels pending flashes.
   */
  start(): () => void {
    const stops: Array<() => void> = [];
    stops.push(
      this.stores.mediaItems.subscribe((items) => {
        this.items = items;
        this.cardVolumes = new Map(items.map((m) => [m.id, m.volume_scale ?? 1]));
        this.changed();
      }),
      this.stores.currentMediaId.subscribe((id) => {
        this.liveId = id;
        this.changed();
      }),
      this.stores.currentAudioId.subscribe((id) => {
        this.audioId = id;
        this.changed();
      }),
    );

    let alive = true;
    const keep = <E extends EventName>(name: E, handler: (payload: EventTable[E] | undefined) => void) => {
      onEvent(name, handler).then(
        (unlisten: Unlisten) => (alive ? stops.push(unlisten) : unlisten()),
        ignore, // outside the window there is nothing to listen to
      );
    };
    keep('kvq-clip-ended', (p) => this.clipEnded(p));
    keep('kvq-video-audio-level', (p) => this.setVideoLevel(p));
    keep('ndi-audio-level', (p) => this.setVideoLevel(p));
    keep('kvq-audio-level', (p) => this.setMixLevel(p));
    keep('ndi-audio-clip-level', (p) => this.setMixLevel(p));
    keep('api-play', (p) => this.apiPlay(p));
    keep('api-stop', () => this.apiStop());

    const timer = setInterval(() => this.tick(), TICK_MS);
    stops.push(() => clearInterval(timer));

    return () => {
      alive = false;
      for (const stop of stops.splice(0)) stop();
      for (const t of this.flashTimers) clearTimeout(t);
      this.flashTimers.clear();
      this.items = null;
      this.liveId = undefined;
      this.audioId = undefined;
    };
  }

  // --- reading the stores ---

  private libraryItems(): MediaItem[] {
    return this.items ?? get(this.stores.mediaItems);
  }

  private libraryItem(id: string): MediaItem | undefined {
    return itemIndex(this.libraryItems()).get(id);
  }

  private get currentMediaId(): string | null {
    return this.liveId !== undefined ? this.liveId : get(this.stores.currentMediaId);
  }

  private get currentAudioId(): string | null {
    return this.audioId !== undefined ? this.audioId : get(this.stores.currentAudioId);
  }

  // --- card actions ---

  /**
   * Fires a clip from its card: audio joins the mix, video replaces the live clip. The card
   * shows it live while the outputs are asked; a refused start puts back what the bay showed
   * before, tells the operator, and sends no start notice.
   */
  async fire(id: string): Promise<void> {
    this.lastFiredId = id;
    const item = this.libraryItem(id);
    const inPoint = item?.in_marker_secs ?? 0;
    const audio = item !== undefined && isAudioItem(item);
    const startAt = this.now() - inPoint * 1000;
    const undo = audio ? this.audioUndo(id, startAt) : this.videoUndo(id, startAt);
    if (audio) {
      this.audioClocks.set(id, startAt);
      this.pausedAudio.delete(id);
      this.stores.currentAudioId.set(id);
      this.maybeFlash(item);
    } else {
      this.goLive(id, startAt);
    }
    this.changed();
    try {
      await this.api.playToNdi({ id, startSecs: inPoint !== 0 ? inPoint : undefined });
    } catch (e) {
      this.refused('[play_to_ndi]', id, e, undo);
      return;
    }
    this.notice('start', id);
    if (!audio && item && get(this.stores.previewMode)) {
      this.previewItem = item;
      this.changed();
    }
  }

  /** The card's pause button: the live video, or that audio clip. */
  pause(item: MediaItem): Promise<void> {
    return isAudioItem(item) ? this.pauseAudio(item.id) : this.pauseVideo();
  }

  resume(item: MediaItem): Promise<void> {
    return isAudioItem(item) ? this.resumeAudio(item.id) : this.resumeVideo();
  }

  stop(item: MediaItem): void {
    if (isAudioItem(item)) this.stopAudioClip(item.id);
    else this.stopVideo();
  }

  async pauseVideo(): Promise<void> {
    const id = this.currentMediaId;
    if (id === null || this.videoPaused) return;
    const now = this.now();
    const live = this.libraryItem(id);
    if (this.videoStart !== null) this.videoStart = clockOf(live, this.videoStart, now);
    this.pausedAt = this.videoStart !== null ? (now - this.videoStart) / 1000 : 0;
    // The card shows where it stopped now, not where the last tick saw it.
    const duration = live?.duration_secs ?? 0;
    if (this.videoStart !== null && duration > 0) this.videoProgress = Math.min(1, this.pausedAt / duration);
    this.videoPaused = true;
    this.changed();
    await this.api.pauseNdi().catch(ignore);
    this.notice('pause', id);
  }

  async resumeVideo(): Promise<void> {
    const id = this.currentMediaId;
    if (id === null || !this.videoPaused) return;
    const at = this.pausedAt;
    const pausedStart = this.videoStart;
    const resumedStart = this.now() - at * 1000;
    this.videoPaused = false;
    // Before the await: a tick while play_to_ndi runs must not use the clock of before the pause.
    this.videoStart = resumedStart;
    this.changed();
    try {
      await this.api.playToNdi({ id, startSecs: at });
    } catch (e) {
      this.refused('[resume]', id, e, () => {
        if (this.currentMediaId !== id || this.videoStart !== resumedStart || this.videoPaused) return;
        this.videoPaused = true;
        this.pausedAt = at;
        this.videoStart = pausedStart;
      });
      return;
    }
    this.notice('start', id);
  }

  stopVideo(): void {
    const id = this.currentMediaId;
    this.resetVideo();
    this.changed();
    this.api.stopVideo().catch(ignore);
    if (id !== null) this.notice('stop', id);
  }

  async pauseAudio(id: string): Promise<void> {
    const started = this.audioClocks.get(id);
    if (started === undefined) return;
    const now = this.now();
    const item = this.libraryItem(id);
    const position = (now - clockOf(item, started, now)) / 1000;
    const duration = item?.duration_secs ?? 0;
    this.pausedAudio.set(id, duration > 0 ? Math.min(position, duration) : position);
    this.audioClocks.delete(id);
    this.audioProgress.delete(id);
    this.changed();
    await this.api.stopMixClip({ id }).catch(ignore);
    this.notice('pause', id);
  }

  async resumeAudio(id: string): Promise<void> {
    const position = this.pausedAudio.get(id);
    if (position === undefined) return;
    const clock = this.now() - position * 1000;
    this.pausedAudio.delete(id);
    this.audioClocks.set(id, clock);
    this.changed();
    try {
      await this.api.playToNdi({ id, startSecs: position });
    } catch (e) {
      this.refused('[resume_audio]', id, e, () => {
        if (this.audioClocks.get(id) !== clock || this.pausedAudio.has(id)) return;
        this.audioClocks.delete(id);
        this.audioProgress.delete(id);
        this.pausedAudio.set(id, position);
      });
      return;
    }
    this.notice('start', id);
  }

  async stopAudioClip(id: string): Promise<void> {
    this.audioClocks.delete(id);
    this.audioProgress.delete(id);
    this.pausedAudio.delete(id);
    this.changed();
    await this.api.stopMixClip({ id }).catch(ignore);
    this.notice('stop', id);
  }

  stopAllAudio(): void {
    const last = this.currentAudioId;
    this.audioClocks.clear();
    this.audioProgress.clear();
    this.pausedAudio.clear();
    this.stores.currentAudioId.set(null);
    this.changed();
    this.api.stopAudio().catch(ignore);
    // One notice, for the clip started last, however many were running.
    if (last !== null) this.notice('stop', last);
  }

  /** "■ Stop All". */
  stopAll(): void {
    this.stopVideo();
    this.stopAllAudio();
  }

  /**
   * Restarts a running clip at `secs`. A paused clip resumes there: the back end plays it
   * at once, so the bay must not keep showing it paused.
   */
  scrub(id: string, secs: number, final: boolean): void {
    const item = this.libraryItem(id);
    const startAt = this.now() - secs * 1000;
    let resumed = false;
    if (item !== undefined && isAudioItem(item)) {
      if (this.audioClocks.has(id)) {
        this.audioClocks.set(id, startAt);
      } else if (this.pausedAudio.has(id)) {
        this.pausedAudio.delete(id);
        this.audioClocks.set(id, startAt);
        resumed = true;
      }
    } else if (id === this.currentMediaId) {
      this.videoStart = startAt;
      if (this.videoPaused) {
        this.videoPaused = false;
        this.pausedAt = 0;
        resumed = true;
      }
    }
    this.changed();
    const args = { id, startSecs: secs, force: final ? true : undefined };
    this.sender.send(`play_to_ndi:${id}`, () => this.api.playToNdi(args).catch(logFailure('[scrub]')));
    if (resumed) this.notice('start', id);
  }

  setVolume(id: string, volume: number): void {
    // A new map rather than a change in place: the views share it, and a view with a map of
    // its own tells the cards that a volume moved.
    this.cardVolumes = new Map(this.cardVolumes).set(id, volume);
    this.changed();
    this.sender.send(`set_clip_volume:${id}`, () => this.api.setClipVolume({ id, vol: volume }).catch(logFailure('[volume]')));
  }

  async toggleLoop(id: string, enabled: boolean): Promise<void> {
    await this.api.setLoopMode({ id, enabled }).catch(logFailure('[loop]'));
    await this.refresh();
  }

  /**
   * Where the live video stands on the program now, in seconds within its current pass;
   * null without a live clip or a clock.
   */
  livePosition(): number | null {
    const id = this.currentMediaId;
    if (id === null || this.videoStart === null) return null;
    if (this.videoPaused) return this.pausedAt;
    const now = this.now();
    return (now - clockOf(this.libraryItem(id), this.videoStart, now)) / 1000;
  }

  /** The preview panel's clip (the panel itself is the bay screen's). */
  setPreviewItem(item: MediaItem | null) {
    this.previewItem = item;
    this.changed();
  }

  // --- the clock ---

  /** Every 500 ms: moves the progress values, ends and loops audio clips. */
  tick(): void {
    const now = this.now();
    const items = itemIndex(this.libraryItems());
    let changed = false;

    const liveId = this.currentMediaId;
    if (this.videoStart !== null && liveId !== null && !this.videoPaused) {
      const live = items.get(liveId);
      const duration = live?.duration_secs ?? 0;
      if (live && duration > 0) {
        this.videoStart = clockOf(live, this.videoStart, now);
        const progress = Math.min(1, (now - this.videoStart) / 1000 / duration);
        if (progress !== this.videoProgress) {
          this.videoProgress = progress;
          changed = true;
        }
      }
    }

    const clocks = new Map<string, number>();
    const progress = new Map<string, number>();
    for (const [id, clock] of this.audioClocks) {
      const item = items.get(id);
      if (!item) continue; // gone from the library: nothing of it can be on air
      const duration = item.duration_secs ?? 0;
      if (!(duration > 0)) {
        clocks.set(id, clock);
        continue;
      }
      const inPoint = item.in_marker_secs ?? 0;
      const outPoint = item.out_marker_secs ?? duration;
      const position = (now - clock) / 1000;
      const short = outPoint - inPoint < SHORT_CLIP_SECS;
      if (outPoint > 0 && position >= outPoint) {
        if (!item.loop_mode) continue;
        const looped = loopedStart(item, clock, now);
        clocks.set(id, looped);
        if (!short) progress.set(id, Math.min(1, (now - looped) / 1000 / duration));
      } else {
        clocks.set(id, clock);
        if (!short) progress.set(id, Math.min(1, position / duration));
      }
    }
    if (!sameMap(clocks, this.audioClocks) || !sameMap(progress, this.audioProgress)) {
      this.audioClocks = clocks;
      this.audioProgress = progress;
      changed = true;
    }
    if (changed) this.changed();
  }

  // --- events ---

  clipEnded(payload: unknown): void {
    if (typeof payload !== 'string') return;
    let changed = false;
    if (payload === this.currentMediaId) {
      this.resetVideo();
      changed = true;
    }
    if (this.audioClocks.has(payload)) {
      this.audioClocks.delete(payload);
      this.audioProgress.delete(payload);
      changed = true;
    }
    if (changed) this.changed();
  }

  setVideoLevel(payload: unknown): void {
    const level = levelOf(payload);
    if (level === this.videoLevel) return;
    this.videoLevel = level;
    this.changed();
  }

  setMixLevel(payload: unknown): void {
    const level = levelOf(payload);
    if (level === this.mixLevel) return;
    this.mixLevel = level;
    this.changed();
  }

  /** A start made through the remote-control API, which sends its own notices. */
  apiPlay(payload: unknown): void {
    if (typeof payload !== 'object' || payload === null) return;
    const p = payload as { id?: unknown; audioOnly?: unknown; startSecs?: unknown };
    if (typeof p.id !== 'string') return;
    const secs = typeof p.startSecs === 'number' && Number.isFinite(p.startSecs) ? p.startSecs : 0;
    const startAt = this.now() - secs * 1000;
    if (p.audioOnly === true) {
      this.audioClocks.set(p.id, startAt);
      this.stores.currentAudioId.set(p.id);
      const item = this.libraryItem(p.id);
      if (item) this.maybeFlash(item);
    } else {
      this.goLive(p.id, startAt);
    }
    this.changed();
  }

  /** A stop through the remote-control API; paused audio clips stay paused. */
  apiStop(): void {
    this.resetVideo();
    this.stores.currentAudioId.set(null);
    this.audioClocks.clear();
    this.audioProgress.clear();
    this.changed();
  }

  // --- helpers ---

  /**
   * What puts the video side back as it was before `id` went live at `startAt`, unless
   * something else (another fire, a stop, a clip end) has changed it meanwhile.
   */
  private videoUndo(id: string, startAt: number): () => void {
    const before = {
      liveId: this.currentMediaId,
      videoStart: this.videoStart,
      videoPaused: this.videoPaused,
      pausedAt: this.pausedAt,
      videoProgress: this.videoProgress,
    };
    return () => {
      if (this.currentMediaId !== id || this.videoStart !== startAt) return;
      this.stores.currentMediaId.set(before.liveId);
      this.videoStart = before.videoStart;
      this.videoPaused = before.videoPaused;
      this.pausedAt = before.pausedAt;
      this.videoProgress = before.videoProgress;
    };
  }

  /** The same for one audio clip started at `startAt`. */
  private audioUndo(id: string, startAt: number): () => void {
    const clock = this.audioClocks.get(id);
    const progress = this.audioProgress.get(id);
    const paused = this.pausedAudio.get(id);
    const lastAudio = this.currentAudioId;
    return () => {
      if (this.audioClocks.get(id) !== startAt) return;
      if (clock === undefined) this.audioClocks.delete(id);
      else this.audioClocks.set(id, clock);
      if (progress === undefined) this.audioProgress.delete(id);
      else this.audioProgress.set(id, progress);
      if (paused !== undefined) this.pausedAudio.set(id, paused);
      if (this.currentAudioId === id) this.stores.currentAudioId.set(lastAudio);
    };
  }

  /** A start the outputs refused: the bay shows what was true before, the operator reads why. */
  private refused(tag: string, id: string, error: unknown, undo: () => void) {
    console.error(tag, error);
    undo();
    this.changed();
    const name = this.libraryItem(id)?.name ?? id;
    this.report({ source: PLAYOUT_SOURCE, severity: 'error', message: `${name}: ${errorText(error)}` });
  }

  private goLive(id: string, startAt: number) {
    this.videoPaused = false;
    this.pausedAt = 0;
    this.stores.currentMediaId.set(id);
    this.videoStart = startAt;
    this.videoProgress = 0;
  }

  private resetVideo() {
    this.videoPaused = false;
    this.pausedAt = 0;
    this.stores.currentMediaId.set(null);
    this.videoStart = null;
    this.videoProgress = 0;
  }

  private maybeFlash(item: MediaItem) {
    const length = effectiveLength(item);
    if (length > 0 && length < SHORT_CLIP_SECS) this.flash(item.id, Math.max(MIN_FLASH_MS, length * 1000));
  }

  /** Flashes for `ms`; a flash started again meanwhile runs its own full time. */
  private flash(id: string, ms: number) {
    const mine = (this.flashes.get(id) ?? 0) + 1;
    this.flashes.set(id, mine);
    const timer = setTimeout(() => {
      this.flashTimers.delete(timer);
      if (this.flashes.get(id) !== mine) return;
      this.flashes.delete(id);
      this.changed();
    }, ms);
    this.flashTimers.add(timer);
  }

  private notice(event: WebhookEvent, id: string) {
    this.api.webhookFire({ event, clipId: id }).catch(ignore);
  }

  private makeSnapshot(): BayView {
    return {
      currentMediaId: this.currentMediaId,
      videoStart: this.videoStart,
      videoPaused: this.videoPaused,
      pausedAt: this.pausedAt,
      videoProgress: this.videoProgress,
      videoLevel: this.videoLevel,
      audioClocks: new Map(this.audioClocks),
      audioProgress: new Map(this.audioProgress),
      pausedAudio: new Map(this.pausedAudio),
      currentAudioId: this.currentAudioId,
      mixLevel: this.mixLevel,
      flashes: new Map(this.flashes),
      cardVolumes: this.cardVolumes,
      lastFiredId: this.lastFiredId,
      previewItem: this.previewItem,
    };
  }

  private changed() {
    this.snapshot = this.makeSnapshot();
    for (const run of this.subscribers) run(this.snapshot);
  }
}
