import { describe, expect, it } from 'vitest';
import { addTag, backspaceTags, suggestTags } from './tags';

describe('tag filter', () => {
  it('adds a tag once, in any case, as the library writes it', () => {
    const library = ['Music', 'music', 'BBC News'];
    expect(addTag([], '  Foo ', library)).toEqual(['foo']);
    expect(addTag(['foo'], 'FOO', library)).toEqual(['foo']);
    expect(addTag(['foo'], '   ', library)).toEqual(['foo']);
    expect(addTag([], 'Music', library)).toEqual(['Music']);
    expect(addTag([], 'music', library)).toEqual(['music']);
    expect(addTag([], ' bbc news', library)).toEqual(['BBC News']);
    expect(addTag(['Music'], 'MUSIC', library)).toEqual(['Music']);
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
