// Who reaches the gateway, the blocks an administrator sets and lifts, and the automatic-blocking
// policy. The connection figures live on the gateway node only; other nodes say so.
import { api, query } from './client';
import { flag, list, num, or, read, shape, str } from './guards';

export interface ConnEvent {
  ts: number;
  ip: string;
  host: string;
  method: string;
  path: string;
  status: number;
  route_id: string;
  blocked: boolean;
  ua: string;
}

export interface ConnClient {
  ip: string;
  count: number;
  s4xx: number;
  s5xx: number;
  no_route: number;
  scanner_hits: number;
  last_seen: number;
  last_path: string;
  last_host: string;
  suspicion: number;
  suspicion_reasons: string[];
  is_blocked: boolean;
  is_exempt: boolean;
}

export interface ConnectionsView {
  available: boolean;
  reason: string;
  total: number;
  no_route: number;
  blocked_total: number;
  unique_ips: number;
  top: ConnClient[];
  recent: ConnEvent[];
}

export interface StoredBlock {
  block_id: string;
  cidr: string;
  reason: string;
  source: string;
  created_by: string;
  expires_at: string;
}

export interface AutoBlockExempt {
  cidr: string;
  note: string;
  created_by: string;
  created_at: string;
}

export interface AutoBlockPolicy {
  enabled: boolean;
  threshold: number;
  ttl_hours: number;
  exempt: AutoBlockExempt[];
}

const count = or(num, 0);
const bool = or(flag, false);

const readView = shape<ConnectionsView>({
  available: bool,
  reason: str,
  total: count,
  no_route: count,
  blocked_total: count,
  unique_ips: count,
  top: list(
    shape<ConnClient>({
      ip: str,
      count,
      s4xx: count,
      s5xx: count,
      no_route: count,
      scanner_hits: count,
      last_seen: count,
      last_path: str,
      last_host: str,
      suspicion: count,
      suspicion_reasons: list(str),
      is_blocked: bool,
      is_exempt: bool,
    }),
  ),
  recent: list(
    shape<ConnEvent>({
      ts: count,
      ip: str,
      host: str,
      method: str,
      path: str,
      status: count,
      route_id: str,
      blocked: bool,
      ua: str,
    }),
  ),
});

const readBlock = shape<StoredBlock>({
  block_id: str,
  cidr: str,
  reason: str,
  source: str,
  created_by: str,
  expires_at: str,
});

const readPolicy = shape<AutoBlockPolicy>({
  enabled: bool,
  threshold: count,
  ttl_hours: count,
  exempt: list(shape<AutoBlockExempt>({ cidr: str, note: str, created_by: str, created_at: str })),
});

export async function getConnections(top: number, recent: number, signal?: AbortSignal): Promise<ConnectionsView> {
  const answer = await api.get(`/api/v1/gateway/connections${query({ top, recent })}`, { signal });
  return read('the gateway connections', readView, answer);
}

export async function listBlocks(signal?: AbortSignal): Promise<StoredBlock[]> {
  const answer = await api.get('/api/v1/gateway/blocks', { signal });
  return read('the blocked clients', shape({ blocks: list(readBlock) }), answer).blocks;
}

// force: the administrator confirmed a block that covers their own address.
export async function createBlock(body: {
  cidr: string;
  reason?: string;
  ttl_hours?: number;
  force?: boolean;
}): Promise<StoredBlock> {
  const answer = await api.post('/api/v1/gateway/blocks', body);
  return read('the new block', shape({ block: readBlock }), answer).block;
}

// exempt: also spare the range from automatic blocking from now on.
export async function deleteBlock(id: string, exempt: boolean): Promise<void> {
  await api.del(`/api/v1/gateway/blocks/${encodeURIComponent(id)}${exempt ? '?exempt=true' : ''}`);
}

export async function getAutoBlock(signal?: AbortSignal): Promise<AutoBlockPolicy> {
  const answer = await api.get('/api/v1/gateway/autoblock', { signal });
  return read('the auto-block policy', shape({ autoblock: readPolicy }), answer).autoblock;
}

export async function setAutoBlock(policy: AutoBlockPolicy): Promise<AutoBlockPolicy> {
  const answer = await api.request('/api/v1/gateway/autoblock', { method: 'PUT', body: policy });
  return read('the auto-block policy', shape({ autoblock: readPolicy }), answer).autoblock;
}
