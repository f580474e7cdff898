import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { openStream, type StreamState } from './stream';

// Stands in for the browser's EventSource: the test decides when it opens, delivers and fails.
class FakeSource {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSED = 2;
  static made: FakeSource[] = [];
  readyState = FakeSource.CONNECTING;
  onopen: (() => void) | null = null;
  onerror: (() => void) | null = null;
  listeners = new Map<string, (ev: { data: string }) => void>();
  closed = false;
  constructor(readonly url: string) {
    FakeSource.made.push(this);
  }
  addEventListener(name: string, fn: (ev: { data: string }) => void) {
    this.listeners.set(name, fn);
  }
  close() {
    this.closed = true;
    this.readyState = FakeSource.CLOSED;
  }
  open() {
    this.readyState = FakeSource.OPEN;
    this.onopen?.();
  }
  send(data: string) {
    this.listeners.get('metrics')?.({ data });
  }
  // The browser retries by itself after a dropped stream, but gives up on a refused one.
  fail(givesUp: boolean) {
    this.readyState = givesUp ? FakeSource.CLOSED : FakeSource.CONNECTING;
    this.onerror?.();
  }
}

describe('openStream', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    FakeSource.made = [];
  });
  afterEach(() => vi.useRealTimers());

  it('delivers messages, leaves browser retries alone, and renews the session before reopening', async () => {
    const states: StreamState[] = [];
    const messages: unknown[] = [];
    const renew = vi.fn(async () => undefined);
    const close = openStream({
      hostId: 7,
      onMessage: (m) => messages.push(m),
      onState: (s) => states.push(s),
      renewSession: renew,
      EventSource: FakeSource as unknown as typeof EventSource,
    });

    const first = FakeSource.made[0];
    expect(first.url).toBe('/api/v1/stream?host_id=7');
    first.open();
    first.send('{"timestamp":"2026-01-01T00:00:00Z","collecting_host_id":7}');
    first.send('not json'); // skipped
    expect(messages).toEqual([{ timestamp: '2026-01-01T00:00:00Z', collecting_host_id: 7 }]);

    first.fail(false);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(FakeSource.made).toHaveLength(1);
    expect(renew).not.toHaveBeenCalled();

    first.fail(true);
    expect(states.at(-1)).toBe('down');
    await vi.advanceTimersByTimeAsync(999);
    expect(FakeSource.made).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(renew).toHaveBeenCalledTimes(1);
    expect(FakeSource.made).toHaveLength(2);

    // Refused again: the pause doubles.
    FakeSource.made[1].fail(true);
    await vi.advanceTimersByTimeAsync(1999);
    expect(FakeSource.made).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(FakeSource.made).toHaveLength(3);

    FakeSource.made[2].open();
    expect(states.at(-1)).toBe('open');
    close();
    expect(FakeSource.made[2].closed).toBe(true);
  });

  it('reads each message like an answer: gaps filled, misfits skipped', () => {
    const messages: unknown[] = [];
    const close = openStream({
      onMessage: (m) => messages.push(m),
      onState: () => {},
      renewSession: async () => undefined,
      EventSource: FakeSource as unknown as typeof EventSource,
    });
    const source = FakeSource.made[0];
    source.open();
    source.send('{"timestamp":"t1","gpu":{"usage_percent":null,"gpus":null},"network":{"interfaces":null}}');
    source.send('{"timestamp":"t2","cpu":"busy"}');
    source.send('{"timestamp":"t3","memory":{"usage_percent":"12"}}');
    source.send('[]');
    expect(messages).toEqual([
      { timestamp: 't1', gpu: { usage_percent: null, gpus: [] }, network: { interfaces: [] } },
    ]);
    close();
  });

  it('opens nothing more once closed, even with a reconnect pending', async () => {
    const close = openStream({
      onMessage: () => {},
      onState: () => {},
      renewSession: async () => undefined,
      EventSource: FakeSource as unknown as typeof EventSource,
    });
    expect(FakeSource.made[0].url).toBe('/api/v1/stream');
    FakeSource.made[0].fail(true);
    close();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(FakeSource.made).toHaveLength(1);
  });
});
