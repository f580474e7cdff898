// User administration, for administrators.
import { api, query } from './client';
import type { Role, User } from './types';

export interface UserPage {
  users: User[];
  total: number;
}

export async function listUsers(offset: number, limit: number, signal?: AbortSignal): Promise<UserPage> {
  const r = await api.get<{ data: User[]; meta: { total: number; offset: number; limit: number } }>(
    `/api/v1/users${query({ offset, limit })}`,
    { signal },
  );
  return { users: r.data, total: r.meta.total };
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
