// Invitations: made by an administrator, followed by the invited person before signing in.
import { api, query } from './client';

// Returns the link to send to the invited person.
export async function createInvitation(email: string): Promise<string> {
  const r = await api.post<{ data: { token: string; link: string; expires_at: null } }>('/api/v1/invitations', {
    email,
  });
  return r.data.link;
}

// Returns the address the invitation was made for. Asked without a session.
export async function validateInvitation(token: string): Promise<string> {
  const r = await api.get<{ data: { email: string } }>(`/api/v1/invitations/validate${query({ token })}`, {
    redirectOnSessionEnd: false,
  });
  return r.data.email;
}
