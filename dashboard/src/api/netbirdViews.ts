// The NetBird views: infrastructure health and problems, the mesh of machines, the account and
// each machine's badge.
import { api } from './client';
import { flag, list, measure, nullable, read, shape, str } from './guards';

export interface ProbeResult {
  ok: boolean;
  latency_ms: number | null;
  status: number | null;
  error: string;
  tls_expires_at: string | null;
  checked_at: string;
  uptime_24h: number | null;
}

export interface NetBirdProblem {
  id: string;
  severity: string;
  kind: string;
  title: string;
  detail: string;
  host_id: number | null;
}

export interface InfraCheck {
  target: string;
  endpoint: string;
  result: ProbeResult;
}

export interface NodeInfra {
  node: string;
  site: string;
  checks: InfraCheck[];
}

export interface HealthService {
  domain: string;
  url: string;
  mode: string;
  host_id: number | null;
  results: { node: string; site: string; result: ProbeResult }[];
}

export interface NetBirdHealth {
  configured: boolean;
  overall: string;
  problems: NetBirdProblem[];
  infra: NodeInfra[];
  services: HealthService[];
}

export interface MeshMachine {
  host_id: number;
  name: string;
  online: boolean;
  peer: { id: string; name: string; ip: string; connected: boolean; version: string } | null;
  agents: unknown[];
  problems: string[];
}

export interface MeshPeerRow {
  id: string;
  name: string;
  ip: string;
  host_id: number;
  machine: string;
  state: string;
  where: string;
}

export interface NetBirdMesh {
  configured: boolean;
  machines: MeshMachine[];
  peers_on_machines: MeshPeerRow[];
  counts: { account_peers: number; account_peers_elsewhere: number; peers_on_machines: number };
}

export interface AccountPeer {
  id: string;
  name: string;
  ip: string;
  connected: boolean;
  version: string;
  host_id: number | null;
  matched_by: string | null;
}

export interface NetBirdAccount {
  configured: boolean;
  status: string;
  last_error: string;
  peers: AccountPeer[];
}

export interface NetBirdBadge {
  peer_name: string;
  ip: string;
  connected: boolean;
  state: string;
}

export interface MachinePeer {
  id: string;
  name: string;
  ip: string;
  where: string;
  container: string;
  connected: boolean;
  version: string;
}

export interface PeerState {
  peer: { id: string; name: string; ip: string; dns_name: string; version: string; connected: boolean; dashboard_url: string } | null;
  roles: { kind: string; network: string }[];
  services: { domain: string; url: string; health: ProbeResult | null }[];
  peers: MachinePeer[];
  problems: { id: string; severity: string; title: string }[];
}

const readResult = shape<ProbeResult>({
  ok: flag,
  latency_ms: nullable(measure),
  status: nullable(measure),
  error: str,
  tls_expires_at: nullable(str),
  checked_at: str,
  uptime_24h: nullable(measure),
});

const readProblem = shape<NetBirdProblem>({
  id: str,
  severity: str,
  kind: str,
  title: str,
  detail: str,
  host_id: nullable(measure),
});

const readHealth = shape<NetBirdHealth>({
  configured: flag,
  overall: str,
  problems: list(readProblem),
  infra: list(
    shape<NodeInfra>({
      node: str,
      site: str,
      checks: list(shape<InfraCheck>({ target: str, endpoint: str, result: readResult })),
    }),
  ),
  services: list(
    shape<HealthService>({
      domain: str,
      url: str,
      mode: str,
      host_id: nullable(measure),
      results: list(shape({ node: str, site: str, result: readResult })),
    }),
  ),
});

const readMesh = shape<NetBirdMesh>({
  configured: flag,
  machines: list(
    shape<MeshMachine>({
      host_id: measure,
      name: str,
      online: flag,
      peer: nullable(shape({ id: str, name: str, ip: str, connected: flag, version: str })),
      agents: list((v) => v),
      problems: list(str),
    }),
  ),
  peers_on_machines: list(
    shape<MeshPeerRow>({ id: str, name: str, ip: str, host_id: measure, machine: str, state: str, where: str }),
  ),
  counts: (v, at) =>
    v === undefined || v === null
      ? { account_peers: 0, account_peers_elsewhere: 0, peers_on_machines: 0 }
      : shape({ account_peers: measure, account_peers_elsewhere: measure, peers_on_machines: measure })(v, at),
});

const readAccount = shape<NetBirdAccount>({
  configured: flag,
  status: str,
  last_error: str,
  peers: list(
    shape<AccountPeer>({
      id: str,
      name: str,
      ip: str,
      connected: flag,
      version: str,
      host_id: nullable(measure),
      matched_by: nullable(str),
    }),
  ),
});

const readBadge = shape<NetBirdBadge>({ peer_name: str, ip: str, connected: flag, state: str });

const readPeerState = shape<PeerState>({
  peer: nullable(
    shape({ id: str, name: str, ip: str, dns_name: str, version: str, connected: flag, dashboard_url: str }),
  ),
  roles: list(shape({ kind: str, network: str })),
  services: list(shape({ domain: str, url: str, health: nullable(readResult) })),
  peers: list(
    shape<MachinePeer>({ id: str, name: str, ip: str, where: str, container: str, connected: flag, version: str }),
  ),
  problems: list(shape({ id: str, severity: str, title: str })),
});

// One machine's NetBird picture; null when nothing of the mesh is known on it.
export async function getNetBirdPeer(hostId: number, signal?: AbortSignal): Promise<PeerState | null> {
  const body = await api.get(`/api/v1/netbird/peer?host_id=${hostId}`, { signal });
  if (body && typeof body === 'object' && 'peers' in body) return read('the NetBird peer', readPeerState, body);
  return null;
}

export async function getNetBirdHealth(signal?: AbortSignal): Promise<NetBirdHealth> {
  return read('the NetBird health', readHealth, await api.get('/api/v1/netbird/health', { signal }));
}

export async function getNetBirdMesh(signal?: AbortSignal): Promise<NetBirdMesh> {
  return read('the NetBird mesh', readMesh, await api.get('/api/v1/netbird/mesh', { signal }));
}

// Administrators only.
export async function getNetBirdAccount(signal?: AbortSignal): Promise<NetBirdAccount> {
  return read('the NetBird account', readAccount, await api.get('/api/v1/netbird', { signal }));
}

// The NetBird badge of every machine on which a mesh peer was found, by host id.
export async function getNetBirdBadges(signal?: AbortSignal): Promise<Map<number, NetBirdBadge>> {
  const body = read(
    'the NetBird badges',
    shape<{ hosts: Record<string, unknown> }>({ hosts: (v) => (v && typeof v === 'object' ? (v as Record<string, unknown>) : {}) }),
    await api.get('/api/v1/netbird/hosts', { signal }),
  );
  const out = new Map<number, NetBirdBadge>();
  for (const [id, badge] of Object.entries(body.hosts)) out.set(Number(id), readBadge(badge, `hosts.${id}`));
  return out;
}
