// A rename field's keys and focus as plain decisions: Enter or losing the focus commits,
// Escape cancels. Enter and Escape close the field, and the browser then takes its focus
// away: that blur must not commit a second time, nor commit what Escape cancelled.

export interface RenameHandlers {
  commit(text: string): void;
  cancel(): void;
}

export interface RenameKey {
  key: string;
  preventDefault(): void;
  stopPropagation(): void;
}

export class RenameField {
  private closing = false;

  constructor(private readonly handlers: () => RenameHandlers) {}

  /** The field (re)opens with a fresh text: it may commit again. */
  open() {
    this.closing = false;
  }

  keydown(e: RenameKey, text: string) {
    if (e.key === 'Enter') {
      e.preventDefault();
      if (this.closing) return;
      this.closing = true;
      this.handlers().commit(text);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      if (this.closing) return;
      this.closing = true;
      this.handlers().cancel();
    }
  }

  blur(text: string) {
    if (this.closing) return;
    this.closing = true;
    this.handlers().commit(text);
  }
}
