import { describe, expect, it } from 'vitest';
import { addTag, backspaceTags, suggestTags } from './tags';

describe('tag filter', () => {
  it('adds the trimmed lower-case tag once', () => {
    expect(addTag([], '  Foo ')).toEqual(['foo']);
    expect(addTag(['foo'], 'FOO')).toEqual(['foo']);
    expect(addTag(['foo'], '   ')).toEqual(['foo']);
    expect(addTag(['foo'], 'bar')).toEqual(['foo', 'bar']);
  });

  it('pops the last chip on Backspace only while the field is empty', () => {
    expect(backspaceTags(['a', 'b'], '')).toEqual(['a']);
    expect(backspaceTags(['a', 'b'], 'x')).toBeNull();
    expect(backspaceTags([], '')).toBeNull();
  });

  it('suggests unset tags holding the typed text, none while nothing is typed', () => {
    const all = ['News', 'news', 'live', 'Sports'];
    expect(suggestTags(all, [], '')).toEqual([]);
    // The filter matches either case, so a set tag is not offered again in another case.
    expect(suggestTags(all, ['news'], 'NEW')).toEqual([]);
    expect(suggestTags(all, ['live'], 'S')).toEqual(['News', 'news', 'Sports']);
    expect(suggestTags(all, [], 's')).toEqual(['News', 'news', 'Sports']);
  });
});
