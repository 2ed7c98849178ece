// The operator's message log: the last 200 notices, and when the log opens and closes by
// itself. An informative notice opens it for 8 s (restarted by each one); a warning or an
// error holds it open; a log the operator opened stays open until the operator closes it.
import { writable, type Readable } from 'svelte/store';

export const MAX_MESSAGES = 200;
export const FRESH_MS = 1200;
export const AUTO_CLOSE_MS = 8000;

export interface LogEntry {
  id: number;
  /** Arrival time, milliseconds since the epoch. */
  ts: number;
  source: string;
  severity: string;
  message: string;
  fresh: boolean;
}

/** Colour of a severity's bar and source; null for severities without one. */
export const SEVERITY_COLOURS: Readonly<Record<string, string>> = {
  info: '#4a8fff',
  warning: '#e0b020',
  error: '#e06c75',
};

export function severityColour(severity: string): string | null {
  return Object.hasOwn(SEVERITY_COLOURS, severity) ? SEVERITY_COLOURS[severity] : null;
}

/** The source of failed downloads; the failure also shows on the clip's own card. */
export const DOWNLOAD_SOURCE = 'Download';
const DOWNLOAD_FAILED = 'Download failed: ';

/**
 * A warning or an error holds the log open until the operator closes it; a download's
 * does not: its card shows it, and the log then leaves the grid after its usual notice.
 */
function holdsLog(entry: { source: string; severity: string }) {
  return (entry.severity === 'error' || entry.severity === 'warning') && entry.source !== DOWNLOAD_SOURCE;
}

/**
 * The one line shown for a long tool output: "Download failed: " and the tool's ERROR line
 * (else the first line of the output). Null for every other message, shown whole.
 */
export function summaryLine(entry: { source: string; message: string }): string | null {
  const { source, message } = entry;
  if (source !== DOWNLOAD_SOURCE || !message.startsWith(DOWNLOAD_FAILED) || !message.includes('\n')) return null;
  const lines = message.slice(DOWNLOAD_FAILED.length).split('\n').map((l) => l.trim()).filter((l) => l !== '');
  const error = lines.find((l) => /\bERROR:/.test(l)) ?? lines[0] ?? '';
  return DOWNLOAD_FAILED + error.slice(Math.max(0, error.indexOf('ERROR:')));
}

function textOf(v: unknown): string | null {
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  return null;
}

/** A notice as it comes from outside (any JSON at all) made into its three texts. */
export function normaliseNotice(payload: unknown): { source: string; severity: string; message: string } {
  const p = typeof payload === 'object' && payload !== null ? (payload as Record<string, unknown>) : {};
  return {
    source: textOf(p.source) ?? '',
    severity: textOf(p.severity) ?? 'info',
    message: textOf(p.message) ?? '',
  };
}

export interface MessageLog {
  messages: Readable<LogEntry[]>;
  messagesOpen: Readable<boolean>;
  pushMessage(notice: unknown): void;
  toggleMessages(): void;
  closeMessages(): void;
  clearMessages(): void;
}

export function createMessageLog(): MessageLog {
  const messages = writable<LogEntry[]>([]);
  const messagesOpen = writable(false);
  let isOpen = false;
  messagesOpen.subscribe((v) => (isOpen = v));

  let nextId = 1;
  let pinned = false; // the operator opened it
  let held = false; // a warning or an error arrived while it was open or opening
  let autoClose: ReturnType<typeof setTimeout> | null = null;

  function cancelAutoClose() {
    if (autoClose !== null) clearTimeout(autoClose);
    autoClose = null;
  }

  function pushMessage(notice: unknown) {
    const entry: LogEntry = { id: nextId++, ts: Date.now(), ...normaliseNotice(notice), fresh: true };
    messages.update((list) => {
      const kept = list.length >= MAX_MESSAGES ? list.slice(list.length - MAX_MESSAGES + 1) : list.slice();
      kept.push(entry);
      return kept;
    });
    setTimeout(() => {
      messages.update((list) => {
        const i = list.findIndex((e) => e.id === entry.id);
        if (i < 0 || !list[i].fresh) return list;
        const next = list.slice();
        next[i] = { ...list[i], fresh: false };
        return next;
      });
    }, FRESH_MS);

    if (!isOpen) held = false;
    if (holdsLog(entry)) held = true;
    messagesOpen.set(true);
    cancelAutoClose();
    if (!held && !pinned) {
      autoClose = setTimeout(() => {
        autoClose = null;
        held = false;
        messagesOpen.set(false);
      }, AUTO_CLOSE_MS);
    }
  }

  function toggleMessages() {
    cancelAutoClose();
    const open = !isOpen;
    pinned = open;
    if (!open) held = false;
    messagesOpen.set(open);
  }

  function closeMessages() {
    cancelAutoClose();
    pinned = false;
    held = false;
    messagesOpen.set(false);
  }

  function clearMessages() {
    messages.set([]);
  }

  return { messages, messagesOpen, pushMessage, toggleMessages, closeMessages, clearMessages };
}

/** The page's one message log. */
export const messageLog: MessageLog = createMessageLog();
export const { messages, messagesOpen, pushMessage, toggleMessages, closeMessages, clearMessages } = messageLog;

const two = (n: number) => String(n).padStart(2, '0');

/** Local time as HH:MM:SS. */
export function formatClock(ts: number): string {
  const d = new Date(ts);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

/** What a copy out of the log yields: one line per entry touched, its texts trimmed. */
export function copyLines(entries: ReadonlyArray<{ time: string; source: string; message: string }>): string {
  return entries
    .map((e) =>
      [e.time, e.source, e.message]
        .map((t) => t.trim())
        .filter((t) => t !== '')
        .join(' '),
    )
    .join('\n');
}

export const NEAR_TOP_PX = 40;

export interface ScrollBefore {
  top: number;
  height: number;
}

/**
 * Where the log's list scrolls after its lines changed: to the top when it was near the
 * top (the new entry is seen), else down by the growth so the lines in view stay put.
 */
export function scrollTopAfter(before: ScrollBefore, newHeight: number): number {
  if (before.top <= NEAR_TOP_PX) return 0;
  return Math.max(0, before.top + (newHeight - before.height));
}
