// The live stream: one EventSource per page. The browser reconnects by itself when the server
// ends a stream (it does so about once a minute); when the browser gives up (the answer was not
// a stream, typically a 401 once the access cookie ran out), the session is renewed through the
// API client and the stream is opened again after a growing pause.
import { measure, optional, read, shape, str } from './guards';
import { readCPU, readDisk, readGPU, readMemory, readNetwork } from './metrics';
import type { StreamMessage } from './types';

const readMessage = shape<StreamMessage>({
  timestamp: str,
  collecting_host_id: measure,
  cpu: optional(readCPU),
  memory: optional(readMemory),
  disk: optional(readDisk),
  network: optional(readNetwork),
  gpu: optional(readGPU),
});

export type StreamState = 'connecting' | 'open' | 'down';

export interface StreamOptions {
  hostId?: number;
  onMessage: (m: StreamMessage) => void;
  onState: (s: StreamState) => void;
  // Renews the session before a reconnect; resolves whatever the outcome.
  renewSession: () => Promise<unknown>;
  EventSource?: typeof EventSource;
}

// Every machine's messages, or only those of `hostId`.
export function streamUrl(hostId?: number): string {
  return '/api/v1/stream' + (hostId ? `?host_id=${hostId}` : '');
}

export function openStream(o: StreamOptions): () => void {
  const ES = o.EventSource ?? globalThis.EventSource;
  const url = streamUrl(o.hostId);
  let es: EventSource | null = null;
  let stopped = false;
  let failures = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const connect = () => {
    if (stopped) return;
    o.onState('connecting');
    const source = new ES(url, { withCredentials: true });
    es = source;
    source.onopen = () => {
      failures = 0;
      o.onState('open');
    };
    source.addEventListener('metrics', (ev) => {
      try {
        o.onMessage(read('a live message', readMessage, JSON.parse((ev as MessageEvent<string>).data)));
      } catch {
        // A malformed event is skipped; the next collection brings a fresh one.
      }
    });
    source.onerror = () => {
      if (stopped) return;
      if (source.readyState !== ES.CLOSED) {
        o.onState('connecting');
        return;
      }
      source.close();
      o.onState('down');
      const delay = Math.min(30_000, 1000 * 2 ** failures++);
      timer = setTimeout(() => {
        void o.renewSession().finally(connect);
      }, delay);
    };
  };

  connect();
  return () => {
    stopped = true;
    clearTimeout(timer);
    es?.close();
  };
}
