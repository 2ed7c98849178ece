// The search bar's tag filter: chips added from typed text, popped by Backspace, and the
// suggestions offered from the library's tags.

/** The filter tags with `text` added (trimmed, lower-case), unless it is empty or already set. */
export function addTag(tags: readonly string[], text: string): string[] {
  const tag = text.trim().toLowerCase();
  if (tag === '' || tags.includes(tag)) return tags.slice();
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
