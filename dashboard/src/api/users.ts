// User administration, for administrators.
import { readUser } from './auth';
import { api, query } from './client';
import { list, measure, optional, read, shape } from './guards';
import type { Role, User } from './types';

export interface UserPage {
  users: User[];
  total: number;
}

interface Meta {
  total: number;
}

const readUsers = shape<{ data: User[]; meta?: Meta }>({
  data: list(readUser),
  meta: optional(shape<Meta>({ total: measure })),
});

export async function listUsers(offset: number, limit: number, signal?: AbortSignal): Promise<UserPage> {
  const body = await api.get(`/api/v1/users${query({ offset, limit })}`, { signal });
  const r = read('the user list', readUsers, body);
  // Without a total the list is taken as complete: the page then offers no further pages.
  const total = r.meta?.total;
  return { users: r.data, total: typeof total === 'number' ? total : r.data.length };
}

export async function setRole(id: number, role: Role): Promise<void> {
  await api.patch(`/api/v1/users/${id}`, { role });
}

export async function deleteUser(id: number): Promise<void> {
  await api.del(`/api/v1/users/${id}`);
}

export async function resetPassword(id: number, newPassword: string): Promise<void> {
  await api.post(`/api/v1/users/${id}/reset-password`, { new_password: newPassword });
}
