import { describe, expect, it } from 'vitest';
import type { Host } from '../api/types';
import { createHostList, viewFor, type HostListState } from './hosts';

const machine = (id: number) => ({ id, name: `m${id}` }) as Host;

// A server whose answers the test releases one by one, in any order, on a clock it sets.
function fakeServer() {
  const pending: { resolve: (h: Host[]) => void; reject: (e: Error) => void }[] = [];
  let clock = 1_000_000;
  const list = createHostList(
    () => new Promise<Host[]>((resolve, reject) => pending.push({ resolve, reject })),
    () => clock,
  );
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return {
    list,
    pending,
    tick: (ms: number) => (clock += ms),
    async answer(i: number, hosts: Host[]) {
      pending[i].resolve(hosts);
      await settle();
    },
    async fail(i: number, message: string) {
      pending[i].reject(new Error(message));
      await settle();
    },
  };
}

describe('the shared machine list', () => {
  it('sends one request for loads asked for while one is on its way', async () => {
    const s = fakeServer();
    const a = s.list.load();
    const b = s.list.load();
    const c = s.list.loadIfOlder(10_000);
    expect(s.pending).toHaveLength(1);
    expect(s.list.get().loading).toBe(true);
    await s.answer(0, [machine(1)]);
    await Promise.all([a, b, c]);
    expect(s.list.get()).toMatchObject({ hosts: [machine(1)], loading: false, error: null });
    s.list.load();
    expect(s.pending).toHaveLength(2);
  });

  it.each([
    ['no list yet', false, 0, 1],
    ['a list younger than the limit', true, 9_999, 0],
    ['a list as old as the limit', true, 10_000, 1],
  ])('asks again for an opening page with %s', async (_, loadFirst, age, requests) => {
    const s = fakeServer();
    if (loadFirst) {
      s.list.load();
      await s.answer(0, [machine(1)]);
    }
    const before = s.pending.length;
    s.tick(age);
    s.list.loadIfOlder(10_000);
    expect(s.pending.length - before).toBe(requests);
  });

  it('asks anew after a change, and an older answer that comes late does not undo it', async () => {
    const s = fakeServer();
    s.list.load();
    s.list.refresh(); // a machine was removed while the poll was on its way
    expect(s.pending).toHaveLength(2);
    await s.answer(1, [machine(1)]);
    await s.answer(0, [machine(1), machine(2)]);
    expect(s.list.get()).toMatchObject({ hosts: [machine(1)], loading: false });
  });

  it('stays loading until the last request is answered', async () => {
    const s = fakeServer();
    s.list.load();
    s.list.refresh();
    await s.answer(1, [machine(1)]);
    expect(s.list.get().loading).toBe(true);
    await s.answer(0, []);
    expect(s.list.get().loading).toBe(false);
  });

  it('keeps the list it has when a load fails, until one succeeds', async () => {
    const s = fakeServer();
    s.list.load();
    await s.answer(0, [machine(1)]);
    s.list.load();
    await s.fail(1, 'The server cannot be reached');
    expect(s.list.get()).toMatchObject({ hosts: [machine(1)], error: 'The server cannot be reached.', loading: false });
    s.list.load();
    await s.answer(2, [machine(2)]);
    expect(s.list.get()).toMatchObject({ hosts: [machine(2)], error: null });
  });

  it('forgets the list when cleared, with answers still on their way', async () => {
    const s = fakeServer();
    s.list.load();
    await s.answer(0, [machine(1)]);
    s.list.load();
    s.list.clear();
    let told = 0;
    s.list.subscribe(() => told++);
    await s.answer(1, [machine(9)]);
    expect(s.list.get()).toMatchObject({ hosts: undefined, loading: false, error: null });
    expect(told).toBe(0);
    s.list.loadIfOlder(10_000);
    expect(s.pending).toHaveLength(3);
  });

  it('tells subscribers of each change until they leave', async () => {
    const s = fakeServer();
    let told = 0;
    const leave = s.list.subscribe(() => told++);
    s.list.load(); // loading
    await s.answer(0, []); // answer, then no longer loading
    expect(told).toBe(3);
    leave();
    s.list.load();
    expect(told).toBe(3);
  });
});

describe('what an opening page sees', () => {
  const opened = 100_000;
  const state = (over: Partial<HostListState>): HostListState => ({
    hosts: [machine(1)],
    error: null,
    loading: false,
    loadedAt: -Infinity,
    failedAt: -Infinity,
    ...over,
  });
  it.each([
    ['a list loaded after it opened', state({ loadedAt: opened + 1 }), { hosts: [machine(1)], error: null }],
    ['a list loaded just before it opened', state({ loadedAt: opened - 9_000 }), { hosts: [machine(1)], error: null }],
    ['an old list, being loaded again', state({ loadedAt: opened - 60_000, loading: true }), { hosts: undefined, error: null, loading: true }],
    ['a failure from before it opened', state({ hosts: undefined, error: 'down', failedAt: opened - 60_000 }), { hosts: undefined, error: null }],
    ['a failure just before it opened', state({ hosts: undefined, error: 'down', failedAt: opened - 1 }), { hosts: undefined, error: null }],
    ['its own first load failing', state({ hosts: [machine(1)], loadedAt: opened - 60_000, error: 'down', failedAt: opened + 5 }), { hosts: undefined, error: 'down' }],
    ['a later load failing', state({ loadedAt: opened + 5, error: 'down', failedAt: opened + 30_000 }), { hosts: [machine(1)], error: 'down' }],
  ])('%s', (_, s, want) => {
    expect(viewFor(s, opened, 10_000)).toMatchObject(want);
  });
});
