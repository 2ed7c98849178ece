// The clip card's pointer gestures as a plain machine: press or release fires, a long
// press opens the menu, a sideways drag scrubs a running clip, an up or down drag sets its
// volume. The card feeds it pointer positions and clicks; timers are the page's.

export const DRAG_THRESHOLD_PX = 6;
export const LONG_PRESS_MS = 500;
/** Moving further than this on either axis is no long press. */
export const LONG_PRESS_SLOP_PX = 10;
/** After a long press, the next click within this time is swallowed. */
export const CLICK_BLOCK_MS = 700;

export interface Point {
  clientX: number;
  clientY: number;
}

/** What the card knows at the moment of an event. */
export interface GestureInputs {
  id: string;
  active: boolean;
  /** Instant mode: fire on press. */
  immediate: boolean;
  /** The clip's duration when known and above zero, else null (no drags). */
  duration: number | null;
  /** Seconds played, null while not playing. */
  position: number | null;
  inPoint: number;
  volume: number;
}

export interface GestureCallbacks {
  onPlay(id: string): void;
  onLongPress(at: Point): void;
  onScrub(id: string, secs: number, final: boolean): void;
  onVolume(id: string, volume: number): void;
}

export interface GestureEnv {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  /** Swallow the next click anywhere on the page, for at most `ms`. */
  blockNextClick(ms: number): void;
  /** The picture area's size in pixels: the full width spans the clip, the full height the volume. */
  areaSize(): { width: number; height: number };
}

export type DragMode = 'none' | 'scrub' | 'volume';

/** What the card draws of a gesture in progress. */
export interface GestureView {
  mode: DragMode;
  scrubPosition: number | null;
  liveVolume: number | null;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

interface Drag {
  startX: number;
  startY: number;
  base: number;
  startVolume: number;
}

export class CardGestures {
  private pressX = 0;
  private pressY = 0;
  private timer: unknown = null;
  private longPressFired = false;
  private dragged = false;
  private drag: Drag | null = null;
  private mode: DragMode = 'none';
  private scrubPosition: number | null = null;
  private liveVolume: number | null = null;

  constructor(
    private readonly inputs: () => GestureInputs,
    private readonly callbacks: () => GestureCallbacks,
    private readonly env: GestureEnv,
    private readonly onView: (view: GestureView) => void = () => {},
  ) {}

  get view(): GestureView {
    return { mode: this.mode, scrubPosition: this.scrubPosition, liveVolume: this.liveVolume };
  }

  /** Pointer down on the picture. Answers true when a drag is armed: capture the pointer. */
  down(x: number, y: number): boolean {
    const inp = this.inputs();
    if (inp.immediate) this.callbacks().onPlay(inp.id);
    this.longPressFired = false;
    this.cancelTimer();
    if (!inp.immediate) {
      this.pressX = x;
      this.pressY = y;
      this.timer = this.env.setTimeout(() => this.longPress(), LONG_PRESS_MS);
    }
    if (inp.duration === null) return false;
    const base = inp.position ?? inp.inPoint;
    this.mode = 'none';
    this.dragged = false;
    this.drag = { startX: x, startY: y, base, startVolume: inp.volume };
    this.scrubPosition = base;
    this.liveVolume = null;
    this.emit();
    return true;
  }

  move(x: number, y: number) {
    if (this.timer !== null && (Math.abs(x - this.pressX) > LONG_PRESS_SLOP_PX || Math.abs(y - this.pressY) > LONG_PRESS_SLOP_PX)) {
      this.cancelTimer();
    }
    const drag = this.drag;
    if (!drag) return;
    const inp = this.inputs();
    const dx = x - drag.startX;
    const dy = y - drag.startY;
    if (this.mode === 'none') {
      if (inp.active && Math.abs(dx) > DRAG_THRESHOLD_PX) this.mode = 'scrub';
      else if (Math.abs(dy) > DRAG_THRESHOLD_PX) this.mode = 'volume';
      else return;
      this.cancelTimer();
    }
    const size = this.env.areaSize();
    this.dragged = true;
    if (this.mode === 'scrub') {
      const duration = inp.duration ?? 0;
      const width = size.width > 0 ? size.width : 1;
      this.scrubPosition = clamp(drag.base + (dx / width) * duration, 0, duration);
      this.emit();
      this.callbacks().onScrub(inp.id, this.scrubPosition, false);
    } else {
      const height = size.height > 0 ? size.height : 1;
      this.liveVolume = clamp(drag.startVolume - dy / height, 0, 1);
      this.emit();
      this.callbacks().onVolume(inp.id, this.liveVolume);
    }
  }

  /** Pointer up or cancel. */
  release() {
    this.cancelTimer();
    if (this.mode === 'scrub' && this.scrubPosition !== null) this.callbacks().onScrub(this.inputs().id, this.scrubPosition, true);
    const hadDrag = this.drag !== null;
    this.mode = 'none';
    this.drag = null;
    this.scrubPosition = null;
    this.liveVolume = null;
    if (hadDrag) this.emit();
  }

  /** The click that follows a release. */
  click() {
    if (this.longPressFired) {
      this.longPressFired = false;
      return;
    }
    if (this.dragged) {
      this.dragged = false;
      return;
    }
    const inp = this.inputs();
    if (!inp.immediate) this.callbacks().onPlay(inp.id);
  }

  /** The card goes away: no timer may fire after it. */
  dispose() {
    this.cancelTimer();
  }

  private longPress() {
    this.timer = null;
    this.longPressFired = true;
    this.env.blockNextClick(CLICK_BLOCK_MS);
    this.callbacks().onLongPress({ clientX: this.pressX, clientY: this.pressY });
  }

  private cancelTimer() {
    if (this.timer === null) return;
    this.env.clearTimeout(this.timer);
    this.timer = null;
  }

  private emit() {
    this.onView(this.view);
  }
}

/**
 * Swallows the next click anywhere in `win` (capture phase, before any element sees it),
 * or nothing when none comes within `ms`. Answers the function that removes it early.
 */
export function blockNextClick(win: Window, ms: number): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const swallow = (e: Event) => {
    e.stopImmediatePropagation();
    e.preventDefault();
    remove();
  };
  const remove = () => {
    win.removeEventListener('click', swallow, true);
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  win.addEventListener('click', swallow, true);
  timer = setTimeout(remove, ms);
  return remove;
}
