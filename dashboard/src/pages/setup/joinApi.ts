// The wizard's join of an existing cluster: the join itself, its progress, and a TCP check of
// the member's address before the token is spent.
import { api, ApiError, errorText } from '../../api/client';

export interface JoinRequest {
  peer_url: string;
  token: string;
  node_id?: string;
  advertise_addr?: string;
}

export interface JoinAnswer {
  message: string;
  cluster_id: string;
}

export interface RaftProgress {
  enabled: boolean;
  state?: string;
  applied_index: number;
  commit_index: number;
  last_index: number;
}

export interface Reachability {
  reachable: boolean;
  addr: string;
  error?: string;
}

type Data<T> = { data: T };
const opts = { redirectOnSessionEnd: false } as const;

export async function joinCluster(req: JoinRequest): Promise<JoinAnswer> {
  return (await api.post<Data<JoinAnswer>>('/api/v1/setup/join-raft-cluster', req, opts)).data;
}

export async function raftProgress(): Promise<RaftProgress> {
  return (await api.get<Data<RaftProgress>>('/api/v1/setup/raft-progress', opts)).data;
}

export async function checkReachable(addr: string): Promise<Reachability> {
  return (await api.post<Data<Reachability>>('/api/v1/setup/check-reachable', { addr }, opts)).data;
}

// "host:port" of a node's URL, with the scheme's port when it names none; empty when it is not
// an http(s) URL.
export function hostPortOf(url: string): string {
  try {
    const u = new URL(url.trim());
    if (u.protocol !== 'http:' && u.protocol !== 'https:') return '';
    return `${u.hostname}:${u.port || (u.protocol === 'https:' ? '443' : '80')}`;
  } catch {
    return '';
  }
}

// The server's refusal with the member's own reason, which it sends as the detail.
export function joinErrorText(e: unknown): string {
  if (e instanceof ApiError && e.body && typeof e.body === 'object') {
    const detail = (e.body as { detail?: unknown }).detail;
    if (typeof detail === 'string' && detail !== '' && detail !== e.message) return `${e.message} (${detail})`;
  }
  return errorText(e);
}

// In sync once the node has applied everything the cluster has committed.
export function inSync(p: RaftProgress): boolean {
  return p.enabled && p.commit_index > 0 && p.applied_index >= p.commit_index;
}
