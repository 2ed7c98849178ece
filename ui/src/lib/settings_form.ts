// The settings panel's form rules: its defaults, the number fields' ranges, the codec and
// FEC choices, and the maintenance texts.
import type { CleanupResult, LibraryScan, Settings } from './types';

export const DEFAULT_SETTINGS: Settings = {
  announce_name: '',
  download_path: '',
  proxy_media_path: '',
  thumbnail_cache_path: '',
  api_port: 7878,
  proxy_encoder: 'libx264',
  output_width: 1920,
  output_height: 1080,
  kvq_video_codec: 'raw',
  kvq_bitrate_kbps: 8000,
  kvq_gop_size: 30,
  kvq_fec_n: 4,
  ndi_enabled: false,
  warn_jobs_at_exit: true,
};

export type NumberKey = 'output_width' | 'output_height' | 'kvq_bitrate_kbps' | 'kvq_gop_size' | 'api_port';

export interface NumberRule {
  key: NumberKey;
  label: string;
  min: number;
  max: number;
  step: number;
  /** Checked only while the codec is not raw (the row is hidden otherwise). */
  encodedOnly?: boolean;
}

export const NUMBER_RULES: readonly NumberRule[] = [
  { key: 'output_width', label: 'Width', min: 320, max: 7680, step: 2 },
  { key: 'output_height', label: 'Height', min: 240, max: 4320, step: 2 },
  { key: 'kvq_bitrate_kbps', label: 'Bitrate', min: 500, max: 100000, step: 500, encodedOnly: true },
  { key: 'kvq_gop_size', label: 'GOP size', min: 1, max: 300, step: 1, encodedOnly: true },
  { key: 'api_port', label: 'Port', min: 1024, max: 65535, step: 1 },
];

export function ruleText(r: NumberRule): string {
  const range = `${r.label} must be ${r.min}–${r.max}`;
  return r.step > 1 ? `${range} in steps of ${r.step}` : range;
}

/** The number fields that may not be saved as they stand (empty, fractional, out of range or off-step). */
export function invalidFields(s: Record<string, unknown>): NumberRule[] {
  const raw = s.kvq_video_codec === 'raw';
  return NUMBER_RULES.filter((r) => {
    if (r.encodedOnly && raw) return false;
    const v = s[r.key];
    if (v === null || v === undefined || v === '') return true;
    const n = Number(v);
    return !Number.isInteger(n) || n < r.min || n > r.max || (n - r.min) % r.step !== 0;
  });
}

/** The first reason not to save, or null. */
export function settingsRefusal(s: Record<string, unknown>): string | null {
  const bad = invalidFields(s);
  return bad.length > 0 ? ruleText(bad[0]) : null;
}

/** The record as update_settings takes it: numbers as numbers, switches as booleans. */
export function toSettings(s: Record<string, unknown>): Settings {
  const out = { ...DEFAULT_SETTINGS } as Record<string, unknown>;
  for (const key of Object.keys(DEFAULT_SETTINGS) as Array<keyof Settings>) {
    const d = DEFAULT_SETTINGS[key];
    const v = s[key];
    if (typeof d === 'number') out[key] = Number(v ?? 0);
    else if (typeof d === 'boolean') out[key] = v === true;
    else out[key] = typeof v === 'string' ? v : String(v ?? '');
  }
  return out as unknown as Settings;
}

export const CODEC_LABELS: ReadonlyArray<[string, string]> = [
  ['raw', 'RAW (NV12)'],
  ['h264', 'H.264'],
  ['h265', 'H.265 / HEVC'],
];

export function codecChoices(available: readonly string[]): Array<[string, string]> {
  return CODEC_LABELS.filter(([key]) => key === 'raw' || available.includes(key));
}

export const FEC_CHOICES: ReadonlyArray<[number, string]> = [
  [1, 'Off'],
  [2, 'High — 50% overhead'],
  [4, 'Medium — 25% overhead'],
  [8, 'Low — 12.5% overhead'],
];

/** The encoder list with a stored encoder it lacks put first, so the selector can show it. */
export function encoderChoices(available: readonly string[], stored: string): string[] {
  return stored !== '' && !available.includes(stored) ? [stored, ...available] : available.slice();
}

export const plural = (n: number, word: string, one = '', many = 's') => `${n} ${word}${n === 1 ? one : many}`;

export function orphanTotal(scan: LibraryScan | null): number {
  if (!scan) return 0;
  return scan.orphan_proxy_count + scan.orphan_peak_count + scan.orphan_thumb_count + scan.orphan_download_count;
}

/** The remove button's text, or null when the library is clean. */
export function removeText(scan: LibraryScan): string | null {
  const files = orphanTotal(scan);
  const items = scan.items_not_in_scenes;
  if (files === 0 && items === 0) return null;
  const parts = ['Remove'];
  if (files > 0) parts.push(plural(files, 'file'));
  if (files > 0 && items > 0) parts.push('+');
  if (items > 0) parts.push(`${plural(items, 'unused item')} from pool`);
  return parts.join(' ');
}

export function cleanupText(r: CleanupResult): string {
  let t = `Done — ${plural(r.files_removed, 'file')} deleted`;
  if (r.items_removed > 0) t += `, ${plural(r.items_removed, 'item')} removed from pool`;
  return t + '.';
}

/** The orphan figures of the second line: text and whether it is a warning. */
export function orphanFigures(scan: LibraryScan): Array<[string, boolean]> {
  return [
    [plural(scan.orphan_proxy_count, 'prox', 'y', 'ies'), scan.orphan_proxy_count > 0],
    [plural(scan.orphan_peak_count, 'waveform'), scan.orphan_peak_count > 0],
    [plural(scan.orphan_thumb_count, 'thumbnail'), scan.orphan_thumb_count > 0],
    [plural(scan.orphan_download_count, 'download'), scan.orphan_download_count > 0],
  ];
}
