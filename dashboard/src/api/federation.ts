// This cluster's place in a federation: its role, the hub's view of its sites, the site's pull,
// what the bridge ships, and the bridge settings.
import { api } from './client';
import { flag, list, num, optional, read, shape, str, text } from './guards';

export interface PullStatus {
  last_at: string;
  last_err: string;
  pulled: number;
  cursor: number;
}

// A node of a hub (or pair): whether it answered, receives the sites' shipments, and leads
// (only the leader takes them; any receiving node takes over when it leads).
export interface ReceivingNode {
  node_id: string;
  url: string;
  reachable: boolean;
  receiving: boolean;
  leader: boolean;
}

export interface FederationStatus {
  role: string;
  site_id: string;
  hub_sites: string[];
  sites: string[];
  pull: PullStatus | null;
  global_head: number;
  receivers: ReceivingNode[];
}

export interface BridgeSenderStatus {
  last_ship_at: string;
  last_ship_err: string;
  shipped_total: number;
  pending: number;
}

export interface BridgeSample {
  url: string;
  cluster_id: string;
  node_id: string;
  rtt: number;
  healthy: boolean;
  last_err: string;
}

export interface BridgeState {
  mode: string;
  receiving: boolean;
  sender: BridgeSenderStatus | null;
  samples: BridgeSample[];
}

export interface BridgeSettings {
  mode: string;
  shared_secret: string;
  remote_seeds: string[];
  advertise_url: string;
}

const readPull = shape<{ last_at: string; last_err?: string; pulled: number; cursor: number }>({
  last_at: str,
  last_err: optional(str),
  pulled: num,
  cursor: num,
});
const readReceiver = shape<ReceivingNode>({
  node_id: str,
  url: str,
  reachable: flag,
  receiving: flag,
  leader: flag,
});
const readStatus = shape<{
  role: string;
  site_id: string;
  hub_sites?: string[];
  sites?: string[];
  pull?: { last_at: string; last_err?: string; pulled: number; cursor: number };
  global_head?: number;
  receivers?: ReceivingNode[];
}>({
  role: text,
  site_id: str,
  hub_sites: optional(list(str)),
  sites: optional(list(str)),
  pull: optional(readPull),
  global_head: optional(num),
  receivers: optional(list(readReceiver)),
});
const readSender = shape<{ last_ship_at: string; last_ship_err?: string; shipped_total: number; pending: number }>({
  last_ship_at: str,
  last_ship_err: optional(str),
  shipped_total: num,
  pending: num,
});
const readSample = shape<{ url: string; cluster_id: string; node_id: string; rtt: number; healthy: boolean; last_err?: string }>({
  url: text,
  cluster_id: str,
  node_id: str,
  rtt: num,
  healthy: flag,
  last_err: optional(str),
});
const readBridgeOuter = shape<{ bridge?: { mode: string; receiving: boolean; sender?: unknown }; bridge_samples?: unknown[] }>({
  bridge: optional(shape<{ mode: string; receiving: boolean; sender?: unknown }>({ mode: str, receiving: flag, sender: (v) => v })),
  bridge_samples: optional(list((v) => v)),
});
const readSettings = shape<BridgeSettings>({
  mode: str,
  shared_secret: str,
  remote_seeds: list(str),
  advertise_url: str,
});

export async function getFederationStatus(): Promise<FederationStatus> {
  const s = read('the federation status', readStatus, await api.get('/api/v1/federation/status'));
  return {
    role: s.role,
    site_id: s.site_id,
    hub_sites: s.hub_sites ?? [],
    sites: s.sites ?? [],
    pull: s.pull ? { ...s.pull, last_err: s.pull.last_err ?? '' } : null,
    global_head: s.global_head ?? 0,
    receivers: s.receivers ?? [],
  };
}

export async function getBridgeState(): Promise<BridgeState | null> {
  const outer = read('the bridge', readBridgeOuter, await api.get('/api/v1/raft/status'));
  if (!outer.bridge) return null;
  const sender = outer.bridge.sender ? read('the bridge sender', readSender, outer.bridge.sender) : null;
  return {
    mode: outer.bridge.mode,
    receiving: outer.bridge.receiving,
    sender: sender ? { ...sender, last_ship_err: sender.last_ship_err ?? '' } : null,
    samples: (outer.bridge_samples ?? []).map((v) => {
      const s = read('a bridge sample', readSample, v);
      return { ...s, last_err: s.last_err ?? '' };
    }),
  };
}

export async function getBridgeSettings(): Promise<BridgeSettings> {
  return read('the bridge settings', readSettings, await api.get('/api/v1/raft/bridge'));
}

export async function saveBridgeSettings(s: BridgeSettings): Promise<void> {
  await api.post('/api/v1/raft/bridge', s);
}

// The seed URLs as typed: one per line or separated by commas, blanks dropped.
export function parseSeeds(input: string): string[] {
  return input
    .split(/[\n,]/)
    .map((s) => s.trim())
    .filter((s) => s.length > 0);
}

// A time the server writes as the zero time means "never".
export function whenText(iso: string): string {
  if (!iso || iso.startsWith('0001-01-01')) return 'never';
  return new Date(iso).toLocaleString();
}
