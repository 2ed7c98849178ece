// Every event the back end sends to the console, with its payload, and one typed way to
// listen. Payloads come from outside the page: listeners must tolerate anything.
import { FILE_DROP_EVENT, listen, type Unlisten } from './bridge';
import type { ApiPlayPayload, NotifyPayload } from './types';

/** Event name → payload as the back end sends it. */
export interface EventTable {
  /** A media id, a scene id, "" or nothing; the console only refreshes on it. */
  'media-updated': unknown;
  'vorn-notify': Partial<NotifyPayload> | null;
  /** How many background jobs still run when the window is asked to close. */
  'confirm-exit-jobs': number;
  /** A web link dropped on the window, refused as a navigation. */
  'url-dropped': string | null;
  'kvq-clip-ended': string;
  'ndi-clip-ended': string;
  'kvq-audio-level': number;
  'kvq-video-audio-level': number;
  'ndi-audio-level': number;
  'ndi-audio-clip-level': number;
  'api-play': ApiPlayPayload;
  'api-stop': undefined;
  /** Files dropped on the window. */
  [FILE_DROP_EVENT]: { paths: string[] };
}

export type EventName = keyof EventTable;

export const EVENT_NAMES = [
  'media-updated',
  'vorn-notify',
  'confirm-exit-jobs',
  'url-dropped',
  'kvq-clip-ended',
  'ndi-clip-ended',
  'kvq-audio-level',
  'kvq-video-audio-level',
  'ndi-audio-level',
  'ndi-audio-clip-level',
  'api-play',
  'api-stop',
] as const satisfies readonly EventName[];

/**
 * Listens to one back-end event and hands the handler its payload. The payload is typed as
 * the back end promises it, but a handler must still check what it reads.
 */
export function onEvent<E extends EventName>(name: E, handler: (payload: EventTable[E] | undefined) => void): Promise<Unlisten> {
  return listen<EventTable[E]>(name, (e) => handler(e?.payload));
}
