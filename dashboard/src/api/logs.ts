// The server's own recent log lines, for administrators.
import { api } from './client';
import { measure, read, shape, str } from './guards';

export interface ServerLog {
  logs: string;
  lines: number;
}

const readLog = shape<ServerLog>({ logs: str, lines: measure });

export async function serverLog(signal?: AbortSignal): Promise<ServerLog> {
  const r = read('the server log', readLog, await api.get('/api/v1/logs', { signal }));
  // The count of held lines is shown above the log; without it, count what arrived.
  if (typeof r.lines !== 'number') r.lines = r.logs ? r.logs.replace(/\n$/, '').split('\n').length : 0;
  return r;
}
