// The search bar's tag filter: chips added from typed text, popped by Backspace, and the
// suggestions offered from the library's tags.

/**
 * The filter tags with `text` added, unless it is empty or already set in any case. A chip
 * shows the tag as the library writes it (the exact form when the library has it, else the
 * first that differs only in case); a tag the library does not know is kept lower-case.
 */
export function addTag(tags: readonly string[], text: string, library: readonly string[] = []): string[] {
  const trimmed = text.trim();
  const key = trimmed.toLowerCase();
  if (key === '' || tags.some((t) => t.toLowerCase() === key)) return tags.slice();
  const tag = library.includes(trimmed) ? trimmed : (library.find((t) => t.toLowerCase() === key) ?? key);
  return [...tags, tag];
}

/** Backspace in the tag field: pops the last chip only while the field is empty. */
export function backspaceTags(tags: readonly string[], typed: string): string[] | null {
  if (typed !== '' || tags.length === 0) return null;
  return tags.slice(0, -1);
}

/** Library tags not yet set (in either case) whose lower-case form holds the typed text; none while nothing is typed. */
export function suggestTags(all: readonly string[], set: readonly string[], typed: string): string[] {
  const q = typed.toLowerCase();
  if (q === '') return [];
  const chosen = new Set(set.map((t) => t.toLowerCase()));
  return all.filter((t) => !chosen.has(t.toLowerCase()) && t.toLowerCase().includes(q));
}

export const SUGGESTIONS_CLOSE_MS = 150;
