// The root view's two polls: the local player's position and state (player view only) and
// the remote-control clients waiting for approval.
import { get, type Writable, type Readable } from 'svelte/store';
import type { Api } from './commands';
import type { View } from './stores';

export const PLAYBACK_POLL_MS = 250;
export const ACCESS_POLL_MS = 2000;

/**
 * Runs `tick` every `periodMs`. A turn whose previous tick has not finished is skipped: a
 * late answer must not land after a newer one (a position would jump backwards).
 * Answers the function that stops it.
 */
export function every(periodMs: number, tick: () => Promise<void>): () => void {
  let busy = false;
  const timer = setInterval(() => {
    if (busy) return;
    busy = true;
    tick()
      .catch((e) => console.error('[poll]', e))
      .finally(() => (busy = false));
  }, periodMs);
  return () => clearInterval(timer);
}

interface PlaybackStores {
  currentView: Readable<View>;
  playbackPosition: Writable<number>;
  playbackState: Writable<string>;
}

/** One turn of the playback poll: nothing unless the player view is shown. */
export function playbackPollTick(stores: PlaybackStores, backend: Pick<Api, 'getPlaybackPosition' | 'getPlaybackState'>) {
  return async () => {
    if (get(stores.currentView) !== 'view') return;
    try {
      const pos: unknown = await backend.getPlaybackPosition();
      if (typeof pos === 'number' && Number.isFinite(pos)) stores.playbackPosition.set(pos);
    } catch {
      // the store keeps its value
    }
    try {
      const state: unknown = await backend.getPlaybackState();
      if (typeof state === 'string' && state !== '') stores.playbackState.set(state);
    } catch {
      // the store keeps its value
    }
  };
}

/**
 * Asks for the waiting clients and hands the list on; a failure hands on an empty list.
 * When calls overlap, the answer to the newest call wins whatever order they come in.
 */
export function pendingClientsPoller(backend: Pick<Api, 'listPendingClients'>, onList: (ips: string[]) => void) {
  let issued = 0;
  let applied = 0;
  return async () => {
    const seq = ++issued;
    let list: string[] = [];
    try {
      const answer: unknown = await backend.listPendingClients();
      if (Array.isArray(answer)) list = answer.filter((ip): ip is string => typeof ip === 'string');
    } catch {
      list = [];
    }
    if (seq < applied) return;
    applied = seq;
    onList(list);
  };
}
