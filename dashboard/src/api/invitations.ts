// Invitations: made by an administrator, followed by the invited person before signing in.
import { api, query } from './client';
import { read, shape, text } from './guards';

const readLink = shape<{ data: { link: string } }>({ data: shape<{ link: string }>({ link: text }) });
const readInvited = shape<{ data: { email: string } }>({ data: shape<{ email: string }>({ email: text }) });

// Returns the link to send to the invited person.
export async function createInvitation(email: string): Promise<string> {
  return read('the new invitation', readLink, await api.post('/api/v1/invitations', { email })).data.link;
}

// Returns the address the invitation was made for. Asked without a session.
export async function validateInvitation(token: string): Promise<string> {
  const body = await api.get(`/api/v1/invitations/validate${query({ token })}`, { redirectOnSessionEnd: false });
  return read('the invitation', readInvited, body).data.email;
}
