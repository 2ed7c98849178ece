// The access prompt's fold: the operator may fold a long list of waiting clients to a small
// badge and keep working; it opens again when an address asks that was not waiting when it
// was folded.

/** Whether the prompt stays folded now that `clients` wait, `seen` waiting at the fold. */
export function staysFolded(seen: ReadonlySet<string>, clients: readonly string[]): boolean {
  return clients.every((ip) => seen.has(ip));
}

/** "1 client waiting", "64 clients waiting". */
export function waitingText(n: number): string {
  return `${n} client${n === 1 ? '' : 's'} waiting`;
}
