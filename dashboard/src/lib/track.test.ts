import { describe, expect, it } from 'vitest';
import { push, trackFrom, trim } from './track';

describe('track', () => {
  it('keeps time order, drops repeats and cuts to the window', () => {
    let tr = trackFrom(['cpu'], [
      { timestamp: '2026-01-01T00:00:00Z', usage: 10 },
      { timestamp: '2026-01-01T00:01:00Z', usage: 20 },
    ], (r) => ({ cpu: r.usage }));
    const t0 = Date.parse('2026-01-01T00:00:00Z') / 1000;
    expect(tr.t).toEqual([t0, t0 + 60]);

    const before = tr;
    tr = push(tr, t0 + 60, { cpu: 99 }); // already there
    expect(tr).toBe(before);
    tr = push(tr, t0 + 120, { cpu: Number.NaN });
    expect(tr.c.cpu).toEqual([10, 20, null]);
    expect(before.c.cpu).toEqual([10, 20]); // earlier renders keep their data

    tr = trim(tr, t0 + 30);
    expect(tr.t).toEqual([t0 + 60, t0 + 120]);
    expect(tr.c.cpu).toEqual([20, null]);
  });
});
