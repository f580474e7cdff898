// The machines this server knows, and the identity changes waiting for an administrator.
import { api } from './client';
import type { Host, HostPendingChange } from './types';

export async function listHosts(signal?: AbortSignal): Promise<Host[]> {
  const r = await api.get<{ hosts: Host[] }>('/api/v1/hosts', { signal });
  return r.hosts;
}

// Removes the machine together with its stored samples.
export async function removeHost(id: number): Promise<void> {
  await api.del(`/api/v1/hosts/${id}`);
}

export async function listPendingChanges(signal?: AbortSignal): Promise<HostPendingChange[]> {
  const r = await api.get<{ changes: HostPendingChange[] }>('/api/v1/hosts/pending-changes', { signal });
  return r.changes;
}

export async function decidePendingChange(changeId: string, verdict: 'approve' | 'reject'): Promise<void> {
  await api.post(`/api/v1/hosts/pending-changes/${encodeURIComponent(changeId)}/${verdict}`);
}
