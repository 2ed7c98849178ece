// The output badges of the bay's status bar, from the last output status.
import type { OutputStatus } from './types';

export interface Badge {
  label: string;
  text: string;
  title: string;
  lit: boolean;
}

function latencyText(label: string, receivers: number, latency: number | null): string {
  return receivers > 0 && latency !== null ? `${label} ${latency}ms` : label;
}

/** `ndiRuns`: the NDI output was enabled at start and found its runtime (the status always says available). */
export function outputBadges(s: OutputStatus | null, ndiRuns = false): Badge[] {
  if (!s) return [];
  const out: Badge[] = [];
  if (s.shm_available) {
    out.push({
      label: 'SHM',
      lit: s.kvq_shm_receivers > 0,
      text: latencyText('SHM', s.kvq_shm_receivers, s.shm_latency_ms),
      title: `SHM receivers: ${s.kvq_shm_receivers}` + (s.shm_latency_ms !== null ? ` · ${s.shm_latency_ms}ms one-way` : ''),
    });
  }
  out.push({
    label: 'UDP',
    lit: s.kvq_video_receivers > 0,
    text: latencyText('UDP', s.kvq_video_receivers, s.udp_latency_ms),
    title: `UDP receivers: ${s.kvq_video_receivers}` + (s.udp_latency_ms !== null ? ` · ${s.udp_latency_ms}ms (RTT/2)` : ''),
  });
  out.push({ label: 'NDI', lit: ndiRuns, text: 'NDI', title: 'NDI output' });
  return out;
}
