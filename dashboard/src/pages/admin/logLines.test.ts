import { describe, expect, it } from 'vitest';
import { lineLevel, logLines } from './logLines';

describe('log lines', () => {
  it.each([
    ['2026-01-01 ERROR db: locked', 'error'],
    ['level=err msg="write failed"', 'error'],
    ['FATAL: cannot bind', 'error'],
    ['crit: disk full', 'error'],
    ['WARN retention slow', 'warn'],
    ['warning: clock skew', 'warn'],
    ['collected 5 samples', ''],
    // Whole words only: these name errors without being one.
    ['errors=0 warnings=0', ''],
    ['interrupted: terror', ''],
  ])('reads %j as %j', (line, level) => {
    expect(lineLevel(line)).toBe(level);
  });

  const log = 'INFO start\nWARN slow disk\nERROR disk gone\nINFO Disk ok';
  it.each([
    ['all', '', ['INFO start', 'WARN slow disk', 'ERROR disk gone', 'INFO Disk ok']],
    ['warn', '', ['WARN slow disk', 'ERROR disk gone']],
    ['error', '', ['ERROR disk gone']],
    ['all', '  DISK ', ['WARN slow disk', 'ERROR disk gone', 'INFO Disk ok']],
    ['warn', 'slow', ['WARN slow disk']],
    ['error', 'start', []],
  ] as const)('shows level %s filtered by %j', (level, filter, want) => {
    expect(logLines(log, filter, level).map((l) => l.text)).toEqual(want);
  });

  it('shows nothing for an empty log', () => {
    expect(logLines('', '', 'all')).toEqual([]);
  });
});
