// Whether this server still waits for its first account.
import { api } from './client';
import { flag, optional, read, shape } from './guards';

const readStatus = shape<{ data?: { setup_needed?: boolean } }>({
  data: optional(shape<{ setup_needed?: boolean }>({ setup_needed: optional(flag) })),
});

export async function setupNeeded(): Promise<boolean> {
  const body = await api.get('/api/v1/setup/status', { redirectOnSessionEnd: false });
  return !!read('the setup status', readStatus, body).data?.setup_needed;
}
