import { describe, expect, it } from 'vitest';
import { RenameField } from './rename';

function field() {
  const seen: string[] = [];
  const f = new RenameField(() => ({ commit: (t) => seen.push(`rename ${t}`), cancel: () => seen.push('cancel') }));
  const key = (k: string) => {
    const e = { key: k, prevented: false, stopped: false, preventDefault: () => (e.prevented = true), stopPropagation: () => (e.stopped = true) };
    return e;
  };
  return { f, seen, key };
}

describe('rename field', () => {
  it.each([
    ['Enter, then the blur it causes', ['Enter', 'blur'], ['rename new']],
    ['Escape, then the blur it causes', ['Escape', 'blur'], ['cancel']],
    ['a blur alone', ['blur', 'blur'], ['rename new']],
    ['Enter twice', ['Enter', 'Enter'], ['rename new']],
    ['other keys', ['a', 'Tab', 'blur'], ['rename new']],
  ])('%s: one outcome', (_what, steps, outcome) => {
    const { f, seen, key } = field();
    f.open();
    for (const s of steps) if (s === 'blur') f.blur('new');
    else f.keydown(key(s), 'new');
    expect(seen).toEqual(outcome);
  });

  it('keeps Enter from its default and Escape from the bay', () => {
    const { f, key } = field();
    const enter = key('Enter');
    f.keydown(enter, 'x');
    f.open();
    const escape = key('Escape');
    f.keydown(escape, 'x');
    expect([enter.prevented, enter.stopped, escape.stopped]).toEqual([true, false, true]);
  });

  it('commits again once reopened', () => {
    const { f, seen, key } = field();
    f.keydown(key('Enter'), 'one');
    f.open();
    f.blur('two');
    expect(seen).toEqual(['rename one', 'rename two']);
  });
});
