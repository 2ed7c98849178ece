// The exit question's wording and what its event's payload may open.

/** The job count a "confirm-exit-jobs" payload announces; 0 (no question) unless a count above 0. */
export function jobCountOf(payload: unknown): number {
  return typeof payload === 'number' && Number.isFinite(payload) && payload >= 1 ? Math.floor(payload) : 0;
}

export function exitJobsText(count: number): string {
  return (
    `${count} background job${count === 1 ? ' is' : 's are'} still running ` +
    '(proxy / download / thumbnail). Kill them and quit, leave them running and quit, or cancel?'
  );
}
