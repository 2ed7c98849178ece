// The clip context menu's entries and placement, and the lines of the clip information
// dialog.
import type { IconName } from './icons';
import type { MediaItem } from './types';

export type MenuAction = 'regen-thumb' | 'regen-proxy' | 'download' | 'info' | 'copy-uri' | 'rename' | 'remove';

export interface MenuEntry {
  action: MenuAction;
  icon: IconName;
  label: string;
}

const REMOTE_KINDS = new Set(['you_tube', 'vimeo', 'remote_video']);

export function menuEntries(item: MediaItem): MenuEntry[] {
  const out: MenuEntry[] = [];
  if (item.local_path || item.proxy_path) {
    out.push({ action: 'regen-thumb', icon: 'picture', label: 'Regenerate Thumbnail' }, { action: 'regen-proxy', icon: 'gear', label: 'Regenerate Proxy' });
  }
  if (REMOTE_KINDS.has(item.kind)) out.push({ action: 'download', icon: 'download', label: item.local_path ? 'Re-download' : 'Download' });
  out.push(
    { action: 'info', icon: 'info', label: 'Info' },
    { action: 'copy-uri', icon: 'copy', label: 'Copy API URI' },
    { action: 'rename', icon: 'pencil', label: 'Rename' },
    { action: 'remove', icon: 'close', label: 'Remove from Scene' },
  );
  return out;
}

export const MENU_MARGIN_PX = 6;

/** One coordinate of the menu: moved back when it would reach past the margin of the window's edge. */
export function clampMenu(at: number, size: number, windowSize: number): number {
  if (at + size > windowSize - MENU_MARGIN_PX) return Math.max(MENU_MARGIN_PX, windowSize - size - MENU_MARGIN_PX);
  return at;
}

/** The remote-control address that starts the clip. */
export function apiStartUri(apiPort: number, id: string): string {
  return `http://localhost:${apiPort}/start/${id}`;
}

export function kindLabel(kind: string): string {
  return kind === 'you_tube' ? 'youtube' : kind;
}

/** "2m 5s" for 125.9 s. */
export function durationLabel(secs: number): string {
  const whole = Math.floor(secs);
  return `${Math.floor(whole / 60)}m ${whole % 60}s`;
}

/** 30000/1001 → "29.97", 25/1 → "25"; a missing or zero denominator counts as 1. */
export function fpsLabel(num: number, den: number | null): string {
  const rate = num / (den ? den : 1);
  return Number.isInteger(rate) ? String(rate) : rate.toFixed(2);
}

export function fileName(path: string): string {
  return path.split(/[/\\]/).pop() ?? path;
}

/** The dialog's lines under the heading, each as label and value. */
export function infoLines(item: MediaItem): Array<[string, string]> {
  const out: Array<[string, string]> = [['Kind', kindLabel(item.kind)]];
  if (item.source) out.push(['Origin', item.source]);
  if (item.duration_secs) out.push(['Duration', durationLabel(item.duration_secs)]);
  if (item.width) {
    let res = `${item.width}x${item.height ?? 0}`;
    if (item.fps_num) res += ` (fps: ${fpsLabel(item.fps_num, item.fps_den)})`;
    out.push(['Original Resolution', res]);
  }
  if (item.proxy_path) out.push(['Proxy', fileName(item.proxy_path)]);
  out.push(['Tags', item.tags.length > 0 ? item.tags.join(', ') : '--']);
  return out;
}
