// Infrastructure connectors (Proxmox VE), for administrators.
import { api } from './client';
import { flag, list, measure, optional, read, shape, str, text } from './guards';

export interface Connector {
  id: number;
  type: string;
  endpoint: string;
  token_id: string;
  skip_tls_verify: boolean;
  fingerprint: string;
  poller_node: string;
  polled_by?: string;
  enabled: boolean;
  status: string;
  last_sync_at: string;
  last_error: string;
}

export interface DiscoveredHint {
  type: string;
  confidence: string;
  guest_kind: string;
  vmid_hint?: number;
  suggested_endpoint?: string;
  evidence: string[];
}

export interface ConnectorPreview {
  fingerprint: string;
  cluster_name: string;
  version: string;
  nodes: string[];
  guest_count: number;
  matched_hosts: number;
}

export interface ProxmoxForm {
  endpoint: string;
  token_id: string;
  secret: string;
  skip_tls_verify: boolean;
}

const readConnector = shape<Connector>({
  id: measure,
  type: str,
  endpoint: str,
  token_id: str,
  skip_tls_verify: flag,
  fingerprint: str,
  poller_node: str,
  polled_by: optional(text),
  enabled: flag,
  status: str,
  last_sync_at: str,
  last_error: str,
});

const readHint = shape<DiscoveredHint>({
  type: str,
  confidence: str,
  guest_kind: str,
  vmid_hint: optional(measure),
  suggested_endpoint: optional(text),
  evidence: list(text),
});

const readList = shape<{ discovered: DiscoveredHint[]; configured: Connector[] }>({
  discovered: list(readHint),
  configured: list(readConnector),
});

export const readPreview = shape<{ preview: ConnectorPreview }>({
  preview: shape<ConnectorPreview>({
    fingerprint: str,
    cluster_name: str,
    version: str,
    nodes: list(text),
    guest_count: measure,
    matched_hosts: measure,
  }),
});

export const readOne = shape<{ connector: Connector }>({ connector: readConnector });

export async function listConnectors(signal?: AbortSignal) {
  return read('the connector list', readList, await api.get('/api/v1/connectors', { signal }));
}

export async function testProxmox(form: ProxmoxForm): Promise<ConnectorPreview> {
  return read('the connection test', readPreview, await api.post('/api/v1/connectors/proxmox/test', form)).preview;
}

export async function createProxmox(form: ProxmoxForm): Promise<Connector> {
  return read('the new connector', readOne, await api.post('/api/v1/connectors', form)).connector;
}

export async function setConnectorEnabled(id: number, enabled: boolean): Promise<void> {
  await api.patch(`/api/v1/connectors/${id}`, { enabled });
}

export async function syncConnector(id: number): Promise<void> {
  await api.post(`/api/v1/connectors/${id}/sync`);
}

export async function deleteConnector(id: number, removeHosts: boolean): Promise<void> {
  await api.del(`/api/v1/connectors/${id}${removeHosts ? '?remove_hosts=true' : ''}`);
}
