// Whether the server answers at all. Asked without the client: the health endpoint needs no
// session, and a failure here must never start a refresh or end the session.
import { read, shape, str, text } from './guards';
import type { HealthResponse } from './types';

export interface Health {
  ok: boolean;
  uptime?: string;
}

const readHealth = shape<Pick<HealthResponse, 'status' | 'uptime'>>({ status: text, uptime: str });

export async function serverHealth(): Promise<Health> {
  const r = await fetch('/api/v1/health', { headers: { Accept: 'application/json' }, cache: 'no-store' });
  if (!r.ok) throw new Error(String(r.status));
  const h = read('the health check', readHealth, await r.json());
  // A degraded server answers (its health names what fails): it is reachable all the same.
  return { ok: h.status === 'ok' || h.status === 'degraded', uptime: h.uptime };
}
