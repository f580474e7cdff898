import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { errorText, openStream, renewSession, type StreamState } from '../api';
import type { StreamMessage } from '../api/types';

export interface Loaded<T> {
  data: T | undefined;
  error: string | null;
  loading: boolean;
  reload: () => void;
}

// Loads once on mount and whenever deps change; earlier answers that arrive late are dropped.
export function useLoad<T>(load: (signal: AbortSignal) => Promise<T>, deps: unknown[]): Loaded<T> {
  const [state, setState] = useState<{ data?: T; error: string | null; loading: boolean }>({
    error: null,
    loading: true,
  });
  const [tick, setTick] = useState(0);
  const loadRef = useRef(load);
  loadRef.current = load;

  useEffect(() => {
    const ctl = new AbortController();
    setState((s) => ({ ...s, loading: true }));
    loadRef.current(ctl.signal).then(
      (data) => !ctl.signal.aborted && setState({ data, error: null, loading: false }),
      (e) => !ctl.signal.aborted && setState((s) => ({ data: s.data, error: errorText(e), loading: false })),
    );
    return () => ctl.abort();
  }, [...deps, tick]);

  const reload = useCallback(() => setTick((t) => t + 1), []);
  return { data: state.data, error: state.error, loading: state.loading, reload };
}

export function useInterval(fn: () => void, ms: number | null) {
  const ref = useRef(fn);
  ref.current = fn;
  useEffect(() => {
    if (ms === null) return;
    const id = setInterval(() => ref.current(), ms);
    return () => clearInterval(id);
  }, [ms]);
}

// Re-renders every `ms` so that "seen 12 s ago" and online states stay true.
export function useNow(ms = 5000): Date {
  const [now, setNow] = useState(() => new Date());
  useInterval(() => setNow(new Date()), ms);
  return now;
}

// The browser tab names the page, so that several open tabs stay apart.
export function useTitle(title: string | undefined) {
  useEffect(() => {
    document.title = title ? `${title} · Corvane` : 'Corvane';
  }, [title]);
}

// The stream's state, shown by the connection indicator in the header.
let streamState: StreamState | 'none' = 'none';
const streamListeners = new Set<() => void>();
function setStreamState(s: StreamState | 'none') {
  streamState = s;
  streamListeners.forEach((l) => l());
}
export function useStreamState() {
  return useSyncExternalStore(
    (cb) => {
      streamListeners.add(cb);
      return () => streamListeners.delete(cb);
    },
    () => streamState,
  );
}

// The page's one live stream; `hostId` narrows it to one machine's messages. It stays closed
// while `enabled` is false.
export function useStream(onMessage: (m: StreamMessage) => void, hostId?: number, enabled = true) {
  const ref = useRef(onMessage);
  ref.current = onMessage;
  useEffect(() => {
    if (!enabled) return;
    const close = openStream({
      hostId,
      onMessage: (m) => ref.current(m),
      onState: setStreamState,
      renewSession,
    });
    return () => {
      close();
      setStreamState('none');
    };
  }, [hostId, enabled]);
}
