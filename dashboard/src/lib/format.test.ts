import { describe, expect, it } from 'vitest';
import {
  formatAgo,
  formatBitRate,
  formatBytes,
  formatDuration,
  formatPercent,
  formatTemperature,
} from './format';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.00 KiB'],
    [1536, '1.50 KiB'],
    [10 * 1024 * 1024, '10.0 MiB'],
    [512 * 1024 * 1024, '512 MiB'],
    [16 * 1024 ** 3, '16.0 GiB'],
    // Rounds up to the next unit rather than printing "1024 MiB".
    [1024 ** 3 - 100, '1.00 GiB'],
    [3.5 * 1024 ** 4, '3.50 TiB'],
    [-1, '–'],
    [Number.NaN, '–'],
    [null, '–'],
  ])('%s bytes is %s', (n, want) => {
    expect(formatBytes(n as number | null)).toBe(want);
  });
});

describe('formatBitRate', () => {
  it.each([
    [0, '0 bit/s'],
    [0.5, '500 bit/s'],
    [12.345, '12.3 kbit/s'],
    [999, '999 kbit/s'],
    [1000, '1.00 Mbit/s'],
    [94_200, '94.2 Mbit/s'],
    [2_500_000, '2.50 Gbit/s'],
    [undefined, '–'],
  ])('%s kbit/s is %s', (n, want) => {
    expect(formatBitRate(n as number | undefined)).toBe(want);
  });
});

describe('small formats', () => {
  it('percent, temperature and missing values', () => {
    expect(formatPercent(42.345)).toBe('42.3 %');
    expect(formatPercent(null)).toBe('–');
    expect(formatTemperature(54.26)).toBe('54.3 °C');
    expect(formatTemperature(0)).toBe('–'); // no sensor
    expect(formatTemperature(104.4)).toBe('104 °C');
  });

  it.each([
    [0, '0s'],
    [59.9, '59s'],
    [60, '1m'],
    [3599, '59m'],
    [3600, '1h'],
    [3660, '1h 1m'],
    [86400, '1d'],
    [90061, '1d 1h'],
    [-1, '–'],
  ])('duration %s s is %s', (s, want) => {
    expect(formatDuration(s)).toBe(want);
  });

  it('ago reads the zero time as never', () => {
    const now = new Date('2026-01-01T12:00:00Z');
    expect(formatAgo('2026-01-01T11:59:58Z', now)).toBe('just now');
    expect(formatAgo('2026-01-01T11:59:20Z', now)).toBe('40 s ago');
    expect(formatAgo('2026-01-01T11:55:00Z', now)).toBe('5 min ago');
    expect(formatAgo('2026-01-01T09:30:00Z', now)).toBe('2h 30m ago');
    expect(formatAgo('0001-01-01T00:00:00Z', now)).toBe('never');
    expect(formatAgo('1970-01-01T00:00:00Z', now)).toBe('never');
    expect(formatAgo(null, now)).toBe('never');
    expect(formatAgo(undefined, now)).toBe('never');
  });
});
