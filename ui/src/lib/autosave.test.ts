import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AutoSaver, footerText, type SaveStatus } from './autosave';
import { bodyError, endpointTitle, filterLabel, newUuid, nextFilter } from './endpoints';
import { cleanupText, codecChoices, DEFAULT_SETTINGS, encoderChoices, invalidFields, orphanFigures, removeText, settingsRefusal, toSettings } from './settings_form';
import type { LibraryScan } from './types';

describe('auto-save', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function rig(check?: (r: number) => string | null) {
    let value = 0;
    const sent: number[] = [];
    const answers: Array<{ resolve: () => void; reject: (e: unknown) => void }> = [];
    let status: SaveStatus = { saving: false, saved: false, error: '' };
    const saver = new AutoSaver<number>({
      save: (r) => {
        sent.push(r);
        return new Promise<void>((resolve, reject) => answers.push({ resolve, reject }));
      },
      record: () => value,
      onStatus: (s) => (status = s),
      check,
    });
    return { saver, sent, answers, set: (v: number) => (value = v), status: () => status };
  }

  it('saves once, 600 ms after the last change, and only once armed', async () => {
    const r = rig();
    r.saver.changed(); // before the load: nothing
    await vi.advanceTimersByTimeAsync(1000);
    expect(r.sent).toEqual([]);
    r.saver.arm();
    for (const v of [1, 2, 3]) {
      r.set(v);
      r.saver.changed();
      await vi.advanceTimersByTimeAsync(200);
    }
    expect(r.sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(400);
    expect(r.sent).toEqual([3]);
    expect(footerText(r.status())).toEqual({ text: 'Saving…', kind: 'saving' });
    r.answers[0].resolve();
    await vi.advanceTimersByTimeAsync(0);
    expect(footerText(r.status()).text).toBe('Saved');
    await vi.advanceTimersByTimeAsync(2000);
    expect(footerText(r.status()).text).toBe('');
  });

  it('keeps one save in flight and sends the newest record after it', async () => {
    const r = rig();
    r.saver.arm();
    r.set(1);
    r.saver.changed();
    await vi.advanceTimersByTimeAsync(600);
    r.set(2);
    r.saver.changed();
    await vi.advanceTimersByTimeAsync(600);
    r.set(3);
    r.saver.changed();
    await vi.advanceTimersByTimeAsync(600);
    expect(r.sent).toEqual([1]);
    r.answers[0].reject('writing state.json');
    await vi.advanceTimersByTimeAsync(0);
    expect(r.sent).toEqual([1, 3]);
    expect(r.status().saved).toBe(false);
    r.answers[1].resolve();
    await vi.advanceTimersByTimeAsync(0);
    expect(r.status()).toMatchObject({ saving: false, saved: true, error: '' });
  });

  it('never saves after a failed load, and holds a record its check refuses', async () => {
    const r = rig((v) => (v < 0 ? 'Port must be 1024–65535' : null));
    r.saver.loadFailed('no state');
    r.saver.changed();
    await vi.advanceTimersByTimeAsync(1000);
    expect(r.sent).toEqual([]);
    expect(r.status().error).toBe('no state · Not saved');

    const q = rig((v) => (v < 0 ? 'Port must be 1024–65535' : null));
    q.saver.arm();
    q.set(-1);
    q.saver.changed();
    await vi.advanceTimersByTimeAsync(600);
    expect(q.sent).toEqual([]);
    expect(q.status().error).toBe('Not saved: Port must be 1024–65535');
    q.set(5);
    q.saver.changed();
    await vi.advanceTimersByTimeAsync(600);
    expect(q.sent).toEqual([5]);
    expect(q.status().error).toBe('');
  });
});

describe('settings form', () => {
  const rec = (over: Record<string, unknown>) => ({ ...DEFAULT_SETTINGS, ...over }) as Record<string, unknown>;

  it.each([
    [{ api_port: '' }, 'Port must be 1024–65535'],
    [{ api_port: null }, 'Port must be 1024–65535'],
    [{ api_port: 80 }, 'Port must be 1024–65535'],
    [{ api_port: 70000 }, 'Port must be 1024–65535'],
    [{ api_port: 8080.5 }, 'Port must be 1024–65535'],
    [{ output_width: 1921 }, 'Width must be 320–7680 in steps of 2'],
    [{ output_height: 200 }, 'Height must be 240–4320 in steps of 2'],
    [{ kvq_video_codec: 'h264', kvq_bitrate_kbps: 8100 }, 'Bitrate must be 500–100000 in steps of 500'],
    [{ kvq_video_codec: 'h264', kvq_gop_size: 0 }, 'GOP size must be 1–300'],
    [{ kvq_video_codec: 'raw', kvq_bitrate_kbps: 8100, kvq_gop_size: 0 }, null],
    [{}, null],
  ])('%o → %s', (over, want) => expect(settingsRefusal(rec(over))).toBe(want));

  it('flags every bad field and sends numbers as numbers, switches as booleans', () => {
    expect(invalidFields(rec({ api_port: '', output_width: 1 })).map((r) => r.key)).toEqual(['output_width', 'api_port']);
    const s = toSettings(rec({ api_port: '9000', kvq_fec_n: '8', ndi_enabled: true }));
    expect(s.api_port).toBe(9000);
    expect(s.kvq_fec_n).toBe(8);
    expect(s.ndi_enabled).toBe(true);
    expect(s.warn_jobs_at_exit).toBe(true);
    expect(Object.keys(s)).toHaveLength(14);
  });

  it('offers the codecs present and a stored encoder first', () => {
    expect(codecChoices(['raw', 'h264']).map(([, l]) => l)).toEqual(['RAW (NV12)', 'H.264']);
    expect(codecChoices([]).map(([k]) => k)).toEqual(['raw']);
    expect(encoderChoices(['libx264', 'h264_nvenc'], 'h264_vaapi')).toEqual(['h264_vaapi', 'libx264', 'h264_nvenc']);
    expect(encoderChoices(['libx264'], 'libx264')).toEqual(['libx264']);
    expect(encoderChoices([], '')).toEqual([]);
  });

  it('words the maintenance figures', () => {
    const scan = (over: Partial<LibraryScan>): LibraryScan => ({
      scene_count: 1, pool_item_count: 3, items_in_scenes: 3, items_not_in_scenes: 0,
      orphan_proxy_count: 0, orphan_peak_count: 0, orphan_thumb_count: 0, orphan_download_count: 0, ...over,
    });
    expect(removeText(scan({ orphan_proxy_count: 1 }))).toBe('Remove 1 file');
    expect(orphanFigures(scan({ orphan_proxy_count: 1 }))).toEqual([['1 proxy', true], ['0 waveforms', false], ['0 thumbnails', false], ['0 downloads', false]]);
    expect(orphanFigures(scan({ orphan_proxy_count: 2 }))[0]).toEqual(['2 proxies', true]);
    expect(removeText(scan({ orphan_thumb_count: 3, orphan_download_count: 2, items_not_in_scenes: 2 }))).toBe('Remove 5 files + 2 unused items from pool');
    expect(removeText(scan({ items_not_in_scenes: 1 }))).toBe('Remove 1 unused item from pool');
    expect(removeText(scan({}))).toBeNull();
    expect(cleanupText({ files_removed: 1, items_removed: 0 })).toBe('Done — 1 file deleted.');
    expect(cleanupText({ files_removed: 0, items_removed: 2 })).toBe('Done — 0 files deleted, 2 items removed from pool.');
  });
});

describe('endpoints', () => {
  it('cycles the filter and names the card', () => {
    expect([nextFilter('both'), nextFilter('video_only'), nextFilter('audio_only'), nextFilter(undefined)]).toEqual(['video_only', 'audio_only', 'both', 'video_only']);
    expect(filterLabel(null)).toBe('Both');
    expect(endpointTitle({ name: '', url: '' })).toBe('New endpoint');
    expect(endpointTitle({ name: '  ', url: ' http://x/ ' })).toBe('http://x/');
    expect(endpointTitle({ name: ' Deck ', url: 'http://x/' })).toBe('Deck');
  });

  it('checks the body and makes version-4 ids', () => {
    expect(bodyError('  ')).toBeNull();
    expect(bodyError('{"a": 1}')).toBeNull();
    expect(bodyError('{')).toMatch(/./);
    const ids = new Set(Array.from({ length: 50 }, () => newUuid()));
    expect(ids.size).toBe(50);
    for (const id of ids) expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});
