import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import MediaBay from './MediaBay.svelte';
import { clearMessages, closeMessages, messagesOpen, pushMessage } from '../lib/messages';

afterEach(() => {
  cleanup();
  closeMessages();
  clearMessages();
});

const rows = () => Array.from(document.querySelectorAll('.messages-panel .entry'));

async function openLog() {
  render(MediaBay);
  await fireEvent.click(screen.getByRole('button', { name: 'Messages' }));
}

describe('message log panel', () => {
  it('opens from the bay button, lists newest first and counts at most 200', async () => {
    await openLog();
    expect(screen.getByText('No messages yet.')).toBeTruthy();
    expect(screen.getByTitle('Clear the log').hasAttribute('disabled')).toBe(true);
    for (let i = 1; i <= 201; i++) pushMessage({ source: 'OBS', severity: 'info', message: `n${i}` });
    pushMessage({ source: 'Setup', severity: 'error', message: 'ffmpeg not found\nSetup help: x' });
    expect(await screen.findByText('Messages (200)')).toBeTruthy();
    const first = rows()[0];
    expect(first.querySelector('.source')?.textContent).toBe('Setup');
    expect(first.querySelector('.message')?.textContent).toBe('ffmpeg not found\nSetup help: x');
    expect((first.querySelector('.source') as HTMLElement).style.color).toBe('rgb(224, 108, 117)');
    expect(rows().at(-1)?.querySelector('.message')?.textContent).toBe('n3');
  });

  it('shows no colour for an unknown severity', async () => {
    await openLog();
    pushMessage({ source: 'x', severity: 'debug', message: 'd' });
    await screen.findByText('d');
    expect((rows()[0].querySelector('.source') as HTMLElement).style.color).toBe('');
  });

  it('clears and stays open', async () => {
    await openLog();
    pushMessage({ source: 'OBS', message: 'hello' });
    await fireEvent.click(await screen.findByText('Clear'));
    expect(await screen.findByText('No messages yet.')).toBeTruthy();
    expect(document.querySelector('.messages-panel .title')?.textContent).toBe('Messages');
    expect(get(messagesOpen)).toBe(true);
  });

  it('closes on Escape unless it is typed in a text field, and leaves the default alone', async () => {
    await openLog();
    const field = document.body.appendChild(document.createElement('input'));
    await fireEvent.keyDown(field, { key: 'Escape' });
    expect(get(messagesOpen)).toBe(true);
    field.remove();
    const e = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    document.body.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(false);
    expect(get(messagesOpen)).toBe(false);
    await fireEvent.click(screen.getByRole('button', { name: 'Messages' }));
    await fireEvent.click(screen.getByTitle('Close'));
    expect(get(messagesOpen)).toBe(false);
  });

  it('shows markup in a message as text', async () => {
    await openLog();
    const markup = '<img src=x onerror="window.__pwned = 1"><b>bold</b>';
    pushMessage({ source: '<i>peer</i>', severity: 'info', message: markup });
    await screen.findByText(markup);
    expect(document.querySelector('.messages-panel img, .messages-panel b, .messages-panel i')).toBeNull();
    expect(rows()[0].querySelector('.source')?.textContent).toBe('<i>peer</i>');
  });

  it('copies the entries a selection touches as lines of time, source and message', async () => {
    await openLog();
    pushMessage({ source: 'Download', severity: 'error', message: 'failed: 403' });
    pushMessage({ source: 'OBS', severity: 'info', message: '  receiver joined  ' });
    pushMessage({ source: 'OBS', severity: 'info', message: 'third' });
    await screen.findByText('third');
    const [, second, third] = rows(); // newest first: third, second, first
    const range = document.createRange();
    range.setStart(second.querySelector('.message')!.firstChild!, 4);
    range.setEnd(third.querySelector('.message')!.firstChild!, 3);
    const sel = document.getSelection()!;
    sel.removeAllRanges();
    sel.addRange(range);
    const data = new Map<string, string>();
    const e = new Event('copy', { bubbles: true, cancelable: true });
    Object.defineProperty(e, 'clipboardData', { value: { setData: (k: string, v: string) => data.set(k, v) } });
    document.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(true);
    const time = (r: Element) => r.querySelector('.time')!.textContent;
    expect(data.get('text/plain')).toBe(`${time(second)} OBS receiver joined\n${time(third)} Download failed: 403`);
    sel.removeAllRanges();
  });

  it('leaves copies from outside the log alone', async () => {
    await openLog();
    pushMessage({ source: 'OBS', message: 'inside' });
    await screen.findByText('inside');
    const outside = document.body.appendChild(document.createElement('p'));
    outside.textContent = 'outside text';
    const range = document.createRange();
    range.selectNodeContents(outside);
    document.getSelection()!.removeAllRanges();
    document.getSelection()!.addRange(range);
    const e = new Event('copy', { bubbles: true, cancelable: true });
    document.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(false);
    outside.remove();
  });
});

describe('console sources', () => {
  it('never insert raw markup', () => {
    const needle = '{@' + 'html';
    const sources = import.meta.glob('../**/*.{ts,svelte,html}', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
    expect(Object.keys(sources).length).toBeGreaterThan(10);
    expect(Object.entries(sources).filter(([, text]) => text.includes(needle)).map(([path]) => path)).toEqual([]);
  });
});
