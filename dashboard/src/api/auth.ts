// Signing in and out, registering, and the signed-in user's own account.
import { api } from './client';
import { num, oneOf, read, shape, str, text } from './guards';
import type { User } from './types';

export const readUser = shape<User>({ id: num, email: text, role: oneOf('ADMIN', 'USER') });

const readMe = shape<{ data: User }>({ data: readUser });
const readSignedIn = shape<{ data: { user: User } }>({ data: shape<{ user: User }>({ user: readUser }) });
const readMessage = shape<{ data: { message: string } }>({ data: shape<{ message: string }>({ message: str }) });

// The signed-in user. A 401 ends the session through the client's hook, unless the caller
// handles a missing session itself.
export async function currentUser(opts: { redirectOnSessionEnd?: boolean } = {}): Promise<User> {
  return read('your account', readMe, await api.get('/api/v1/users/me', opts)).data;
}

// Asks for anything that needs a session, so that an expired access cookie is renewed through
// the client's refresh; the live stream does this before it reconnects. Never fails.
export function renewSession(): Promise<unknown> {
  return api.get('/api/v1/users/me').catch(() => undefined);
}

export async function signIn(email: string, password: string): Promise<User> {
  return read('the sign-in', readSignedIn, await api.post('/api/v1/auth/login', { email, password })).data.user;
}

// Registers the first account, or the invited one when an invitation token is given.
export async function register(email: string, password: string, inviteToken?: string): Promise<User> {
  const body = await api.post('/api/v1/auth/register', {
    email,
    password,
    ...(inviteToken !== undefined ? { invite_token: inviteToken } : {}),
  });
  return read('the new account', readSignedIn, body).data.user;
}

// Ends the session on the server; whatever the answer, the page forgets the user.
export async function signOut(): Promise<void> {
  await api.post('/api/v1/auth/logout', undefined, { redirectOnSessionEnd: false }).catch(() => undefined);
}

// Returns the server's confirmation text.
export async function changeOwnPassword(currentPassword: string, newPassword: string): Promise<string> {
  const body = await api.post('/api/v1/users/me/password', {
    current_password: currentPassword,
    new_password: newPassword,
  });
  return read('the password change', readMessage, body).data.message;
}
