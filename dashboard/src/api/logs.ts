// The server's own recent log lines, for administrators.
import { api } from './client';

export interface ServerLog {
  logs: string;
  lines: number;
}

export function serverLog(signal?: AbortSignal): Promise<ServerLog> {
  return api.get<ServerLog>('/api/v1/logs', { signal });
}
