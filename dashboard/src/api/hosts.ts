// The machines this server knows, and the identity changes waiting for an administrator.
import { api } from './client';
import { flag, list, measure, nullable, num, oneOf, optional, read, shape, str, text } from './guards';
import type { Host, HostPendingChange, NodeAlert, PendingFieldChange } from './types';

export const readAlert = shape<NodeAlert>({
  kind: str,
  severity: str,
  title: str,
  detail: str,
  action: optional(text),
  fix: optional(text),
  fix_target: optional(text),
  node_id: optional(text),
  advertise_addr: optional(text),
  advertise_url: optional(text),
  local_ipv4: optional(text),
  node_url: optional(text),
  since: str,
});

export const readHost = shape<Host>({
  id: num,
  name: str,
  mac_address: str,
  ipv4: str,
  os: str,
  platform: str,
  platform_family: str,
  platform_version: str,
  kernel_version: str,
  virtualization_system: str,
  virtualization_role: str,
  system_host_id: str,
  hardware_uuid: optional(text),
  host_type: optional(text),
  parent_mac: optional(text),
  source: optional(text),
  external_id: optional(text),
  guest_status: optional(text),
  origin_cluster: optional(text),
  parent_id: optional(num),
  cpu_model: optional(text),
  cpu_cores: measure,
  memory_total: measure,
  disk_total: measure,
  boot_time: measure,
  last_seen: str,
  unheard: optional(flag),
  agent_session_started_at: optional(text),
  display_name: optional(text),
  dashboard_url: optional(text),
  node_alert: optional(readAlert),
  created_at: str,
  updated_at: str,
});

const readHosts = shape<{ hosts: Host[] }>({ hosts: list(readHost) });

const readChange = shape<HostPendingChange>({
  // Names the change in the approve and reject addresses.
  change_id: text,
  host_mac: str,
  host_name: str,
  source: str,
  fingerprint: str,
  status: oneOf('pending', 'rejected'),
  created_at: str,
  updated_at: str,
  changes: nullable(list(shape<PendingFieldChange>({ field: str, old: str, new: str }))),
});

const readChanges = shape<{ changes: HostPendingChange[] }>({ changes: list(readChange) });

export async function listHosts(signal?: AbortSignal): Promise<Host[]> {
  return read('the machine list', readHosts, await api.get('/api/v1/hosts', { signal })).hosts;
}

// Removes the machine together with its stored samples.
export async function removeHost(id: number): Promise<void> {
  await api.del(`/api/v1/hosts/${id}`);
}

export async function listPendingChanges(signal?: AbortSignal): Promise<HostPendingChange[]> {
  const body = await api.get('/api/v1/hosts/pending-changes', { signal });
  return read('the identity changes', readChanges, body).changes;
}

export async function decidePendingChange(changeId: string, verdict: 'approve' | 'reject'): Promise<void> {
  await api.post(`/api/v1/hosts/pending-changes/${encodeURIComponent(changeId)}/${verdict}`);
}
