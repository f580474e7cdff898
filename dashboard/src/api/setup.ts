// Whether this server still waits for its first account.
import { api } from './client';

export async function setupNeeded(): Promise<boolean> {
  const r = await api.get<{ setup_needed?: boolean }>('/api/v1/setup/status', { redirectOnSessionEnd: false });
  return !!r.setup_needed;
}
