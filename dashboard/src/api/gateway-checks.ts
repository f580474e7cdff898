// Whether this node can host the gateway (the preflight) and whether the internet reaches its
// ports (the public check). Both change nothing; the public check asks outside services and can
// take a minute or more.
import { api } from './client';
import { flag, list, nullable, num, optional, or, read, shape, str } from './guards';

export interface PreflightCheck {
  name: string;
  ok: boolean;
  note: string;
}

export interface GatewayPreflight {
  ready: boolean;
  manage_kind: string;
  mode: string;
  ports: { port: number; free: boolean; by: string }[];
  networks: PreflightCheck[];
  dynamic_dir: PreflightCheck | undefined;
  certs_replicated: boolean;
  problems: string[];
}

export interface PublicProbe {
  node: string;
  location: string;
  ok: boolean;
  time_ms: number;
  error: string;
}

export interface PublicPortCheck {
  port: number;
  reachable: boolean;
  probes: PublicProbe[] | null;
}

export interface PublicCheckResult {
  public_ip: string;
  detected: boolean;
  candidates: Record<string, string>;
  ports: PublicPortCheck[] | null;
  provider: string;
  error: string;
}

const bool = or(flag, false);
const count = or(num, 0);
const readCheck = shape<PreflightCheck>({ name: str, ok: bool, note: str });

const readPreflight = shape<GatewayPreflight>({
  ready: bool,
  manage_kind: str,
  mode: str,
  ports: or(list(shape({ port: count, free: bool, by: str })), []),
  networks: or(list(readCheck), []),
  dynamic_dir: optional(readCheck),
  certs_replicated: bool,
  problems: or(list(str), []),
});

const readCandidates = (v: unknown): Record<string, string> => {
  const out: Record<string, string> = {};
  if (v && typeof v === 'object') {
    for (const [k, ip] of Object.entries(v as Record<string, unknown>)) {
      if (typeof ip === 'string') out[k] = ip;
    }
  }
  return out;
};

const readPublic = shape<PublicCheckResult>({
  public_ip: str,
  detected: bool,
  candidates: readCandidates,
  ports: nullable(
    list(
      shape<PublicPortCheck>({
        port: count,
        reachable: bool,
        probes: nullable(list(shape<PublicProbe>({ node: str, location: str, ok: bool, time_ms: count, error: str }))),
      }),
    ),
  ),
  provider: str,
  error: str,
});

export async function getGatewayPreflight(signal?: AbortSignal): Promise<GatewayPreflight> {
  return read('the gateway preflight', readPreflight, await api.get('/api/v1/gateway/preflight', { signal }));
}

// An empty target asks the IP-echo services for this node's public address.
export async function checkGatewayPublic(target: string): Promise<PublicCheckResult> {
  return read('the public check', readPublic, await api.post('/api/v1/gateway/check-public', { target }));
}
