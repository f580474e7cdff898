// The machine list, loaded once for every page that shows it. Pages that open within a short
// while of each other share one answer, loads asked for while one is on its way share that
// one, and a change made here (a machine removed) asks again with a request of its own, so that
// an answer sent before the change cannot overwrite the list after it.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { errorText, listHosts } from '../api';
import type { Host } from '../api/types';
import { useInterval } from './hooks';

export interface HostListState {
  hosts: Host[] | undefined;
  error: string | null;
  loading: boolean;
  loadedAt: number; // when the list was last loaded; -Infinity before that
  failedAt: number; // when a load last failed; -Infinity when it has not
}

const initial: HostListState = { hosts: undefined, error: null, loading: false, loadedAt: -Infinity, failedAt: -Infinity };

export function createHostList(load: () => Promise<Host[]>, now: () => number = Date.now) {
  let state = initial;
  const listeners = new Set<() => void>();
  let inFlight: Promise<void> | null = null;
  let sent = 0; // requests sent so far; each answer knows its number
  let applied = 0; // number of the request whose answer the state shows
  let running = 0;
  let epoch = 0; // counts clears: requests of an earlier one are forgotten

  function set(next: Partial<HostListState>) {
    state = { ...state, ...next };
    listeners.forEach((l) => l());
  }

  function request(): Promise<void> {
    const n = ++sent;
    const e = epoch;
    running++;
    set({ loading: true });
    const done: Promise<void> = load()
      .then(
        (hosts) => {
          if (e !== epoch || n < applied) return;
          applied = n;
          set({ hosts, error: null, loadedAt: now() });
        },
        (err) => {
          if (e !== epoch || n < applied) return;
          applied = n;
          set({ error: errorText(err), failedAt: now() });
        },
      )
      .finally(() => {
        if (e !== epoch) return;
        if (inFlight === done) inFlight = null;
        if (--running === 0) set({ loading: false });
      });
    inFlight = done;
    return done;
  }

  return {
    get: () => state,
    subscribe(l: () => void) {
      listeners.add(l);
      return () => void listeners.delete(l);
    },
    // Loads the list, or joins the load already on its way.
    load: (): Promise<void> => inFlight ?? request(),
    // For a page that opens: a list loaded within `maxAgeMs` is shown as it is.
    loadIfOlder(maxAgeMs: number): Promise<void> {
      if (state.hosts && now() - state.loadedAt < maxAgeMs) return inFlight ?? Promise.resolve();
      return inFlight ?? request();
    },
    // After a change made from this page: always a new request.
    refresh: (): Promise<void> => request(),
    // Signing out forgets the list; answers still on their way are dropped.
    clear() {
      epoch++;
      inFlight = null;
      running = 0;
      state = initial;
      listeners.forEach((l) => l());
    },
  };
}

export type HostList = ReturnType<typeof createHostList>;

export interface HostsView {
  hosts: Host[] | undefined;
  error: string | null;
  loading: boolean;
}

// What a page that opened at `openedAt` shows: a list from before it opened only when younger
// than `maxAgeMs`, and only failures since it opened (it asks again itself), so that an opening
// page looks as if it had loaded the list on its own.
export function viewFor(s: HostListState, openedAt: number, maxAgeMs: number): HostsView {
  const hosts = s.loadedAt >= openedAt - maxAgeMs ? s.hosts : undefined;
  const error = s.error !== null && s.failedAt >= openedAt && s.failedAt >= s.loadedAt ? s.error : null;
  return { hosts, error, loading: s.loading };
}

// The application's one list.
export const hostList = createHostList(() => listHosts());

// A list younger than this is as current as a page that loaded it itself: the pages poll every
// 30 s or more.
const sharedForMs = 10_000;

// The machine list for a page, asked again every `pollMs`.
export function useHosts(pollMs: number): HostsView & { reload: () => void; refresh: () => void } {
  const s = useSyncExternalStore(hostList.subscribe, hostList.get);
  const [openedAt] = useState(Date.now);
  useEffect(() => {
    void hostList.loadIfOlder(sharedForMs);
  }, []);
  useInterval(() => void hostList.load(), pollMs);
  return { ...viewFor(s, openedAt, sharedForMs), reload: reloadHosts, refresh: refreshHosts };
}

function reloadHosts() {
  void hostList.load();
}

function refreshHosts() {
  void hostList.refresh();
}
