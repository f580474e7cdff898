// The wizard's join of an existing cluster: the join itself, its progress, and a TCP check of
// the member's address before the token is spent.
import { api, ApiError, errorText, sentence } from '../../api/client';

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

// The server's refusal with the member's own reason, which it sends as the detail (at times the
// member's whole JSON answer): both as sentences.
export function joinErrorText(e: unknown): string {
  if (e instanceof ApiError && e.body && typeof e.body === 'object') {
    const detail = (e.body as { detail?: unknown }).detail;
    if (typeof detail === 'string' && detail !== '' && detail !== e.message) {
      const reason = sentence(detail);
      const first = sentence(e.message);
      return reason === first ? first : `${first} ${reason}`;
    }
  }
  return errorText(e);
}

// What an administrator copies from "Add machine" may land whole in one field: the node's URL,
// the token, or the one line to run, which names both. Gives the parts it finds.
export function parseJoinInput(text: string): { peer_url?: string; token?: string } {
  const t = text.trim();
  const body = /-d\s+'(\{.*\})'/s.exec(t)?.[1] ?? (t.startsWith('{') ? t : null);
  if (body) {
    try {
      const b = JSON.parse(body) as { peer_url?: unknown; token?: unknown };
      return {
        peer_url: typeof b.peer_url === 'string' ? b.peer_url : undefined,
        token: typeof b.token === 'string' ? b.token : undefined,
      };
    } catch {
      return {};
    }
  }
  if (/^https?:\/\/\S+$/.test(t)) return { peer_url: t };
  return {};
}

// In sync once the node has applied everything the cluster has committed.
export function inSync(p: RaftProgress): boolean {
  return p.enabled && p.commit_index > 0 && p.applied_index >= p.commit_index;
}
