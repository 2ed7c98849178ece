// Reordering by dragging, shared by the bay's cards and the scene tabs: a press arms it, a
// move past the threshold starts it, the release answers the new order.

/** Cards start a drag after 6 px on either axis. */
export const CARD_DRAG_PX = 6;
/** Tabs start a drag after 5 px sideways. */
export const TAB_DRAG_PX = 5;

/**
 * `ids` with `dragged` taken out and put at the index `target` had before: dropped on a
 * later entry it lands after it, on an earlier one before it. Null when either is missing
 * or both are the same.
 */
export function reorderIds(ids: readonly string[], dragged: string, target: string): string[] | null {
  if (dragged === target) return null;
  const at = ids.indexOf(target);
  if (at < 0 || !ids.includes(dragged)) return null;
  const out = ids.filter((id) => id !== dragged);
  out.splice(at, 0, dragged);
  return out;
}

export interface ReorderDrop {
  dragged: string;
  target: string;
}

export class ReorderDrag {
  draggedId: string | null = null;
  targetId: string | null = null;
  dragging = false;
  private pressX = 0;
  private pressY = 0;
  private swallowClick = false;

  constructor(
    private readonly threshold: number,
    private readonly axes: 'x' | 'xy',
  ) {}

  press(id: string, x: number, y: number) {
    this.draggedId = id;
    this.targetId = null;
    this.dragging = false;
    this.pressX = x;
    this.pressY = y;
    // A drag that ended without a click (cancelled) must not swallow this gesture's click.
    this.swallowClick = false;
  }

  /**
   * A move with the id under the pointer (or null). Answers true on the move that starts
   * the drag.
   */
  move(x: number, y: number, under: string | null): boolean {
    if (this.draggedId === null) return false;
    let started = false;
    if (!this.dragging) {
      const dx = Math.abs(x - this.pressX);
      const dy = Math.abs(y - this.pressY);
      const far = this.axes === 'x' ? dx >= this.threshold : dx >= this.threshold || dy >= this.threshold;
      if (!far) return false;
      this.dragging = true;
      started = true;
    }
    this.targetId = under !== null && under !== this.draggedId ? under : null;
    return started;
  }

  /** Release or cancel: clears the drag and answers the drop, if the drag had one. */
  release(): ReorderDrop | null {
    const drop = this.dragging && this.draggedId !== null && this.targetId !== null ? { dragged: this.draggedId, target: this.targetId } : null;
    if (this.dragging) this.swallowClick = true;
    this.draggedId = null;
    this.targetId = null;
    this.dragging = false;
    return drop;
  }

  /** The click after a release: true when it ends a drag and must be swallowed. */
  takeClick(): boolean {
    const swallow = this.swallowClick;
    this.swallowClick = false;
    return swallow;
  }
}

/** Blocks text selection on the document while a drag lasts; answers the lift. */
export function blockSelection(doc: Document = document): () => void {
  const body = doc.body;
  const before = body.style.userSelect;
  body.style.userSelect = 'none';
  return () => {
    body.style.userSelect = before;
    doc.getSelection()?.removeAllRanges();
  };
}

export interface ReorderLook {
  draggedId: string | null;
  targetId: string | null;
  dragging: boolean;
}

/**
 * A reorder drag on real pointer events: the press captures the pointer and blocks text
 * selection, moves find the entry under the pointer by its data attribute, the release
 * lifts the block and answers the drop. `onLook` hears what the entries draw.
 */
export class PointerReorder {
  readonly drag: ReorderDrag;
  private lift: (() => void) | null = null;

  constructor(
    threshold: number,
    axes: 'x' | 'xy',
    /** The data attribute naming an entry, as in `dataset` ("mediaId" for data-media-id). */
    private readonly key: string,
    private readonly onLook: (look: ReorderLook) => void,
  ) {
    this.drag = new ReorderDrag(threshold, axes);
  }

  down(e: PointerEvent, id: string) {
    this.drag.press(id, e.clientX, e.clientY);
    try {
      (e.currentTarget as Element).setPointerCapture(e.pointerId);
    } catch {
      // the pointer is already gone
    }
    this.lift?.();
    this.lift = blockSelection();
    this.emit();
  }

  /** Answers true on the move that starts the drag. */
  move(e: PointerEvent): boolean {
    if (this.drag.draggedId === null) return false;
    const under = document.elementFromPoint(e.clientX, e.clientY)?.closest<HTMLElement>(`[data-${this.key.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase())}]`);
    const started = this.drag.move(e.clientX, e.clientY, under?.dataset[this.key] ?? null);
    this.emit();
    return started;
  }

  get active(): boolean {
    return this.drag.draggedId !== null;
  }

  up(): ReorderDrop | null {
    if (!this.active) return null;
    this.stop();
    const drop = this.drag.release();
    this.emit();
    return drop;
  }

  /** Teardown mid-drag: lift the selection block. */
  stop() {
    this.lift?.();
    this.lift = null;
  }

  private last: ReorderLook = { draggedId: null, targetId: null, dragging: false };

  // Only changes are told: a grid of hundreds of cards must not redraw on every move.
  private emit() {
    const look = { draggedId: this.drag.draggedId, targetId: this.drag.targetId, dragging: this.drag.dragging };
    const l = this.last;
    if (l.draggedId === look.draggedId && l.targetId === look.targetId && l.dragging === look.dragging) return;
    this.last = look;
    this.onLook(look);
  }
}
