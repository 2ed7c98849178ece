import { describe, expect, it } from 'vitest';
import { exitJobsText, jobCountOf } from './exit_jobs';
import { filesUrl, toFilesPath } from './files';
import { isTypingTarget, linkFromPaste, viewForKey } from './keys';

function element(html: string): Element {
  const host = document.createElement('div');
  host.innerHTML = html;
  document.body.append(host);
  return host.querySelector('[data-t]')!;
}

describe('global keys', () => {
  const key = (k: string, mods: { ctrlKey?: boolean; metaKey?: boolean } = {}, target: EventTarget | null = document.body) =>
    viewForKey({ key: k, ctrlKey: !!mods.ctrlKey, metaKey: !!mods.metaKey, target });

  it('switches screens with v and m, not with V, Ctrl+V or Meta+v', () => {
    expect([key('v'), key('m'), key('m', { ctrlKey: true }), key('V'), key('v', { ctrlKey: true }), key('v', { metaKey: true }), key('x')]).toEqual([
      'view',
      'bay',
      'bay',
      null,
      null,
      null,
      null,
    ]);
  });

  it.each([
    '<input data-t>',
    '<textarea data-t></textarea>',
    '<select data-t><option>a</option></select>',
    '<div contenteditable="true"><span data-t>x</span></div>',
  ])('leaves keys typed into %s alone', (html) => {
    const target = element(html);
    expect(isTypingTarget(target)).toBe(true);
    expect(key('v', {}, target)).toBeNull();
    expect(key('m', {}, target)).toBeNull();
  });

  it('takes keys on other elements', () => {
    expect(isTypingTarget(element('<button data-t>b</button>'))).toBe(false);
    expect(isTypingTarget(element('<div contenteditable="false"><i data-t></i></div>'))).toBe(false);
    expect(isTypingTarget(window)).toBe(false);
  });

  it.each([
    ['  https://x.test/v  ', 'https://x.test/v'],
    ['http://a', 'http://a'],
    ['plain text', null],
    [' ftp://x', null],
    ['', null],
    [null, null],
  ])('pasting %j adds %j', (text, link) => {
    expect(linkFromPaste(text)).toBe(link);
  });
});

describe('exit question', () => {
  it('words the count', () => {
    expect(exitJobsText(1)).toBe(
      '1 background job is still running (proxy / download / thumbnail). Kill them and quit, leave them running and quit, or cancel?',
    );
    expect(exitJobsText(3)).toMatch(/^3 background jobs are still running \(proxy/);
  });

  it.each([
    [1, 1],
    [3, 3],
    [0, 0],
    [-2, 0],
    [0.5, 0],
    ['3', 0],
    [null, 0],
    [Number.NaN, 0],
  ])('a payload %j asks about %i jobs', (payload, count) => {
    expect(jobCountOf(payload)).toBe(count);
  });
});

describe('files addresses', () => {
  it.each([
    ['C:\\clips\\a.mp4', '/C:/clips/a.mp4'],
    ['/already/rooted.mp4', '/already/rooted.mp4'],
    ['/a b/#1 50%?.mp4', '/a%20b/%231%2050%25%3F.mp4'],
    ['/ü/a&b=c;d.mp4', '/%C3%BC/a%26b%3Dc%3Bd.mp4'],
    ['relative\\x.jpg', '/relative/x.jpg'],
  ])('%s → %s', (path, out) => {
    expect(toFilesPath(path)).toBe(out);
    expect(decodeURIComponent(out)).toBe(path.replace(/\\/g, '/').replace(/^(?!\/)/, '/'));
  });

  it('addresses the local remote-control server', () => {
    expect(filesUrl(7878, '/m/a b.mp4')).toBe('http://localhost:7878/files/m/a%20b.mp4');
  });
});
