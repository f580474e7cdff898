import { describe, expect, it } from 'vitest';
import { applyMessage, emptyFigures, seedFigures } from './live';
import { isOnline, liveness, messageHostId, totalThroughput } from './metrics';

describe('fleet figures', () => {
  it('adds up the network without loopback traffic', () => {
    expect(
      totalThroughput([
        { name: 'lo', speed_kbps_sent: 5000, speed_kbps_recv: 5000 },
        { name: 'eth0', speed_kbps_sent: 100, speed_kbps_recv: 900 },
        { name: 'wg0', speed_kbps_sent: 20, speed_kbps_recv: 30 },
      ]),
    ).toEqual({ sentKbps: 120, recvKbps: 930 });
    expect(totalThroughput(null)).toEqual({ sentKbps: 0, recvKbps: 0 });
  });

  it('says a machine the node only just began to listen for is not heard of yet, not offline', () => {
    const now = new Date('2026-01-01T12:02:00Z');
    const old = '2026-01-01T12:00:30Z';
    const cases: [string, Parameters<typeof liveness>[0], Parameters<typeof liveness>[1], string][] = [
      ['an old time alone', old, { last_seen: old }, 'offline'],
      ['an old time the node cannot judge yet', old, { last_seen: old, unheard: true }, 'unheard'],
      ['heard since, live', new Date('2026-01-01T12:01:59Z'), { last_seen: old, unheard: true }, 'online'],
      ['a fresh time', '2026-01-01T12:01:50Z', { last_seen: '2026-01-01T12:01:50Z', unheard: true }, 'online'],
      // Heard of once since the list came, then silent: offline, whatever the list said.
      ['heard since, silent again', new Date('2026-01-01T12:01:00Z'), { last_seen: old, unheard: true }, 'offline'],
    ];
    for (const [name, seen, host, want] of cases) expect(liveness(seen, host, now), name).toBe(want);
  });

  it('counts a machine online until 45 s of silence', () => {
    const now = new Date('2026-01-01T12:00:45Z');
    expect(isOnline('2026-01-01T12:00:00.001Z', now)).toBe(true);
    expect(isOnline('2026-01-01T12:00:00Z', now)).toBe(false);
    expect(isOnline('0001-01-01T00:00:00Z', now)).toBe(false); // never seen
    expect(isOnline('1970-01-01T00:00:00Z', now)).toBe(false);
    expect(isOnline(undefined, now)).toBe(false);
  });

  it("attributes this node's own messages to host 1", () => {
    expect(messageHostId({ timestamp: 't' })).toBe(1);
    expect(messageHostId({ timestamp: 't', collecting_host_id: 0 })).toBe(1);
    expect(messageHostId({ timestamp: 't', collecting_host_id: 7 })).toBe(7);
  });

  it('keeps earlier figures when a message carries only some parts', () => {
    let f = seedFigures({
      cpu: {
        latest: null,
        history: [{ host_id: 2, timestamp: '2026-01-01T12:00:00Z', usage: 10, load_avg_1: 0, load_avg_5: 0, load_avg_15: 0, temperature: 0 }],
      },
      memory: { latest: { total: 8, used: 4, usage_percent: 50 } as never, history: [] },
    });
    expect(f.cpuTrail).toEqual([10]);
    expect(f.memPercent).toBe(50);

    f = applyMessage(f, {
      timestamp: '2026-01-01T12:00:10Z',
      cpu: { usage_percent: 30, cores: 4, load_avg_1: 1, load_avg_5: 1, load_avg_15: 1, temperature: 0, model_name: '', mhz: 0 },
    });
    expect(f.cpu).toBe(30);
    expect(f.cpuTrail).toEqual([10, 30]);
    expect(f.memPercent).toBe(50); // not in this message
    expect(f.at).toBe(Date.parse('2026-01-01T12:00:10Z'));
    expect(applyMessage(emptyFigures(), { timestamp: 'x' }).at).toBeGreaterThan(0);
  });
});
