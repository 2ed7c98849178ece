// The endpoints panel's rules: the filter cycle, a card's title, the body check and new ids.
import type { Endpoint, EndpointFilter } from './types';

export const FILTERS: ReadonlyArray<[EndpointFilter, string]> = [
  ['both', 'Both'],
  ['video_only', 'Video only'],
  ['audio_only', 'Audio only'],
];

export function filterPosition(f: EndpointFilter | null | undefined): number {
  const i = FILTERS.findIndex(([k]) => k === f);
  return i < 0 ? 0 : i;
}

export function nextFilter(f: EndpointFilter | null | undefined): EndpointFilter {
  return FILTERS[(filterPosition(f) + 1) % FILTERS.length][0];
}

export function filterLabel(f: EndpointFilter | null | undefined): string {
  return FILTERS[filterPosition(f)][1];
}

export function endpointTitle(e: Pick<Endpoint, 'name' | 'url'>): string {
  return (e.name ?? '').trim() || (e.url ?? '').trim() || 'New endpoint';
}

/** The parser's complaint about a body, or null when it is blank or valid JSON. */
export function bodyError(body: string): string | null {
  if ((body ?? '').trim() === '') return null;
  try {
    JSON.parse(body);
    return null;
  } catch (e) {
    return e instanceof Error ? e.message : String(e);
  }
}

/** A random version-4 UUID; works where crypto.randomUUID does not (pages outside a secure context). */
export function newUuid(rng: (bytes: Uint8Array) => void = (b) => crypto.getRandomValues(b)): string {
  const b = new Uint8Array(16);
  rng(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export function newEndpoint(): Endpoint {
  return { id: newUuid(), name: '', url: '', body: '', filter: 'both' };
}

export const TOKENS = ['{{CLIP_NAME}}', '{{CLIP_UUID}}', '{{SCENE_HUMAN_NAME}}', '{{SCENE_UUID}}', '{{VORN_IP}}', '{{EVENT_TYPE}}', '{{CLIP_TYPE}}'];
