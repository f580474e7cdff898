import { describe, expect, it } from 'vitest';
import { parseSeeds, whenText } from './federation';

describe('bridge settings', () => {
  it.each([
    ['one per line', 'http://a\nhttps://b/', ['http://a', 'https://b/']],
    ['commas and blanks', ' http://a , ,http://b\n\n', ['http://a', 'http://b']],
    ['nothing', '  \n', []],
  ])('reads seeds: %s', (_, input, want) => {
    expect(parseSeeds(input)).toEqual(want);
  });

  it('shows the zero time as never', () => {
    expect(whenText('0001-01-01T00:00:00Z')).toBe('never');
    expect(whenText('')).toBe('never');
    expect(whenText('2026-01-02T03:04:05Z')).not.toBe('never');
  });
});
