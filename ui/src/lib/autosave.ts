// The self-saving forms' saver (settings and endpoints): each change restarts one 600 ms
// timer, armed only once the first load has finished; one save is in flight at a time and
// the newest record waits behind it, so an older record can never land last while the
// footer says "Saved". After a failed load nothing is ever saved: one edit would write
// the form's defaults over the stored data.

export const SAVE_DELAY_MS = 600;
export const SAVED_SHOWN_MS = 2000;

export interface SaveStatus {
  saving: boolean;
  saved: boolean;
  /** The failure's text, empty when there is none. */
  error: string;
}

export interface AutoSaverOptions<T> {
  save: (record: T) => Promise<unknown>;
  /** The record as it stands now (a plain copy). */
  record: () => T;
  onStatus: (s: SaveStatus) => void;
  /** A reason not to save this record ("Port must be 1024–65535"), or null. */
  check?: (record: T) => string | null;
  delayMs?: number;
}

function text(e: unknown): string {
  return typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
}

export class AutoSaver<T> {
  private phase: 'loading' | 'armed' | 'failed' = 'loading';
  private loadError = '';
  private timer: ReturnType<typeof setTimeout> | null = null;
  private savedTimer: ReturnType<typeof setTimeout> | null = null;
  private inFlight = false;
  private queued: T | null = null;
  private status: SaveStatus = { saving: false, saved: false, error: '' };

  constructor(private readonly o: AutoSaverOptions<T>) {}

  /** The first load finished: changes from now on are saved. */
  arm() {
    this.phase = 'armed';
  }

  /** The first load failed: the error stays shown and no change is ever saved. */
  loadFailed(error: unknown) {
    this.phase = 'failed';
    this.loadError = text(error);
    this.set({ error: this.loadError });
  }

  /** A change of the form. */
  changed() {
    if (this.phase === 'loading') return;
    if (this.phase === 'failed') {
      this.set({ error: `${this.loadError} · Not saved` });
      return;
    }
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.due();
    }, this.o.delayMs ?? SAVE_DELAY_MS);
  }

  private due() {
    const record = this.o.record();
    const refusal = this.o.check?.(record) ?? null;
    if (refusal !== null) {
      this.set({ error: `Not saved: ${refusal}` });
      return;
    }
    if (this.inFlight) {
      this.queued = record;
      return;
    }
    void this.send(record);
  }

  private async send(record: T) {
    this.inFlight = true;
    this.set({ saving: true, error: '' });
    let error = '';
    try {
      await this.o.save(record);
    } catch (e) {
      error = text(e);
    }
    this.inFlight = false;
    const next = this.queued;
    this.queued = null;
    if (next !== null) {
      this.set({ error });
      void this.send(next);
      return;
    }
    if (error) {
      this.set({ saving: false, saved: false, error });
      return;
    }
    this.set({ saving: false, saved: true });
    if (this.savedTimer !== null) clearTimeout(this.savedTimer);
    this.savedTimer = setTimeout(() => {
      this.savedTimer = null;
      this.set({ saved: false });
    }, SAVED_SHOWN_MS);
  }

  private set(change: Partial<SaveStatus>) {
    this.status = { ...this.status, ...change };
    this.o.onStatus(this.status);
  }
}

/** The footer line: the error, else "Saving…", else "Saved", else nothing. */
export function footerText(s: SaveStatus, savingText = 'Saving…'): { text: string; kind: 'error' | 'saving' | 'saved' | 'none' } {
  if (s.error) return { text: s.error, kind: 'error' };
  if (s.saving) return { text: savingText, kind: 'saving' };
  if (s.saved) return { text: 'Saved', kind: 'saved' };
  return { text: '', kind: 'none' };
}
