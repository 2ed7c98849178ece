// The root view's global keys and the pasting of links, as plain decisions on events.
import type { View } from './stores';

/** A target where typed keys and pastes belong to the element (a field, a selector, an editor). */
export function isTypingTarget(target: EventTarget | null): boolean {
  if (!target || typeof (target as Element).tagName !== 'string') return false;
  const el = target as HTMLElement;
  const tag = el.tagName;
  if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return true;
  return el.isContentEditable === true || hasEditableAncestor(el);
}

// jsdom does not compute isContentEditable; the attribute decides there.
function hasEditableAncestor(el: HTMLElement): boolean {
  const host = el.closest?.('[contenteditable]');
  return !!host && host.getAttribute('contenteditable') !== 'false';
}

/** The screen a key-down switches to, or null when the key is not the root view's. */
export function viewForKey(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'target'>): View | null {
  if (isTypingTarget(e.target)) return null;
  if (e.key === 'v' && !e.ctrlKey && !e.metaKey) return 'view';
  if (e.key === 'm') return 'bay';
  return null;
}

/** The link in pasted text (trimmed), or null when the text is not a link. */
export function linkFromPaste(text: string | null | undefined): string | null {
  const t = (text ?? '').trim();
  return t.startsWith('http') ? t : null;
}
