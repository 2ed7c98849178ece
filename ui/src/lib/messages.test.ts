import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { copyLines, createMessageLog, formatClock, normaliseNotice, scrollTopAfter, severityColour, summaryLine } from './messages';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const info = (message = 'm') => ({ source: 'OBS', severity: 'info', message });
const warning = { source: 'Setup', severity: 'warning', message: 'yt-dlp not found' };
const error = { source: 'Proxy', severity: 'error', message: 'failed' };

describe('entries', () => {
  it('keeps the newest 200', () => {
    const log = createMessageLog();
    for (let i = 1; i <= 201; i++) log.pushMessage(info(`n${i}`));
    const list = get(log.messages);
    expect(list).toHaveLength(200);
    expect([list[0].message, list[0].id, list[199].message]).toEqual(['n2', 2, 'n201']);
  });

  it('marks an entry fresh for 1200 ms', () => {
    const log = createMessageLog();
    log.pushMessage(info());
    vi.advanceTimersByTime(1199);
    expect(get(log.messages)[0].fresh).toBe(true);
    vi.advanceTimersByTime(1);
    expect(get(log.messages)[0].fresh).toBe(false);
  });

  it.each([
    [{}, { source: '', severity: 'info', message: '' }],
    [null, { source: '', severity: 'info', message: '' }],
    ['text', { source: '', severity: 'info', message: '' }],
    [{ source: 'OBS', message: 'a\nb' }, { source: 'OBS', severity: 'info', message: 'a\nb' }],
    [{ source: 7, severity: 'debug', message: { x: 1 } }, { source: '7', severity: 'debug', message: '' }],
  ])('reads the notice %j', (payload, expected) => {
    expect(normaliseNotice(payload)).toEqual(expected);
  });

  it('colours the three severities and nothing else', () => {
    expect(['info', 'warning', 'error', 'debug', 'constructor'].map(severityColour)).toEqual(['#4a8fff', '#e0b020', '#e06c75', null, null]);
  });
});

describe('opening and closing', () => {
  it('an info opens the log for 8 s; a second one 5 s later moves the close to 13 s', () => {
    const log = createMessageLog();
    log.pushMessage(info());
    expect(get(log.messagesOpen)).toBe(true);
    vi.advanceTimersByTime(5000);
    log.pushMessage(info());
    vi.advanceTimersByTime(7999);
    expect(get(log.messagesOpen)).toBe(true);
    vi.advanceTimersByTime(1);
    expect(get(log.messagesOpen)).toBe(false);
  });

  it('a warning holds a timed log; after a close the next info is timed again', () => {
    const log = createMessageLog();
    log.pushMessage(info());
    log.pushMessage(warning);
    vi.advanceTimersByTime(60_000);
    expect(get(log.messagesOpen)).toBe(true);
    log.pushMessage(info()); // still held
    vi.advanceTimersByTime(60_000);
    expect(get(log.messagesOpen)).toBe(true);
    log.closeMessages();
    log.pushMessage(info());
    vi.advanceTimersByTime(8000);
    expect(get(log.messagesOpen)).toBe(false);
  });

  it('a hold ends with the auto-close it replaced: a later info on a closed log is timed', () => {
    const log = createMessageLog();
    log.pushMessage(error);
    log.toggleMessages(); // closes
    log.pushMessage(info());
    vi.advanceTimersByTime(8000);
    expect(get(log.messagesOpen)).toBe(false);
  });

  it('a failed download, shown on its card, leaves the grid after the usual notice', () => {
    const log = createMessageLog();
    log.pushMessage({ source: 'Download', severity: 'error', message: 'Download failed: yt-dlp: ERROR: gone' });
    vi.advanceTimersByTime(7999);
    expect(get(log.messagesOpen)).toBe(true);
    vi.advanceTimersByTime(1);
    expect(get(log.messagesOpen)).toBe(false);
    expect(get(log.messages)[0].message).toBe('Download failed: yt-dlp: ERROR: gone');
  });

  it.each([
    // yt-dlp's output: warnings, then the ERROR line the operator needs
    [
      'Download failed: running yt-dlp: exit status 1\nWARNING: [generic] Falling back\n[generic] x: Downloading webpage\nERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found\n',
      'Download failed: ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found',
    ],
    ['Download failed: no space left\n\nmore', 'Download failed: no space left'],
    ['Download failed: one line only', null],
    ["Couldn't read source info: a\nb", null],
  ])('folds %j to one line', (message, line) => {
    expect(summaryLine({ source: 'Download', message })).toBe(line);
    expect(summaryLine({ source: 'Proxy', message })).toBeNull();
  });

  it('an unknown severity such as "debug" does not hold the log', () => {
    const log = createMessageLog();
    log.pushMessage({ source: 'x', severity: 'debug', message: 'd' });
    vi.advanceTimersByTime(8000);
    expect(get(log.messagesOpen)).toBe(false);
  });

  it('a log the operator opened neither closes nor reopens on an error', () => {
    const log = createMessageLog();
    const seen: boolean[] = [];
    log.messagesOpen.subscribe((v) => seen.push(v));
    log.toggleMessages();
    log.pushMessage(error);
    log.pushMessage(info());
    vi.advanceTimersByTime(20_000);
    expect(seen).toEqual([false, true]);
  });

  it('the toggle closes a log that opened by itself and cancels its timer', () => {
    const log = createMessageLog();
    log.pushMessage(info());
    log.toggleMessages();
    expect(get(log.messagesOpen)).toBe(false);
    log.toggleMessages();
    vi.advanceTimersByTime(8000);
    expect(get(log.messagesOpen)).toBe(true);
  });

  it('clear empties the list and leaves the log open', () => {
    const log = createMessageLog();
    log.toggleMessages();
    log.pushMessage(info());
    log.clearMessages();
    expect([get(log.messages), get(log.messagesOpen)]).toEqual([[], true]);
  });
});

describe('panel helpers', () => {
  it('shows local time as HH:MM:SS', () => {
    expect(formatClock(new Date(2024, 0, 2, 3, 4, 5).getTime())).toBe('03:04:05');
  });

  it('copies one line per entry with its texts trimmed and empty ones left out', () => {
    expect(
      copyLines([
        { time: '10:00:01', source: ' Setup ', message: ' ffmpeg missing\nfix it ' },
        { time: '10:00:02', source: '', message: 'x' },
      ]),
    ).toBe('10:00:01 Setup ffmpeg missing\nfix it\n10:00:02 x');
  });

  it.each([
    [{ top: 0, height: 500 }, 560, 0],
    [{ top: 40, height: 500 }, 560, 0],
    [{ top: 41, height: 500 }, 560, 101],
    [{ top: 300, height: 500 }, 500, 300],
  ])('scroll %j with a new height of %i goes to %i', (before, height, top) => {
    expect(scrollTopAfter(before, height)).toBe(top);
  });
});
