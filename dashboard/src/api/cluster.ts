// The cluster this server belongs to: its members, join tokens and member removal.
import { api } from './client';
import { flag, list, num, optional, read, shape, str, text } from './guards';
import { readAlert } from './hosts';
import type { NodeAlert } from './types';

export interface ClusterPeer {
  id: string;
  addr: string;
  suffrage: string;
  // Whether it answers the leader now, and since when (its last answer when it does not); absent
  // while nobody can tell (no leader, or a member the leader has not judged yet).
  answering?: boolean;
  since?: string;
  last_contact?: string;
  // The release it runs, as it last advertised it; absent for a node that names none.
  version?: string;
}

export interface ClusterPeerURL {
  node_id: string;
  url: string;
}

export interface ClusterStatus {
  enabled: boolean;
  cluster_id: string;
  node_id: string;
  state: string;
  leader_id: string;
  applied_index: number;
  commit_index: number;
  peers: ClusterPeer[];
  peer_urls: ClusterPeerURL[];
  boot_error: string;
  // Set while this node hears no leader and knows why.
  isolation: NodeAlert | null;
  // Set while the cluster does not count this node in: it was removed or left (raft_removed), or
  // the configuration its leader holds leaves it out (raft_not_member).
  membership: NodeAlert | null;
}

export interface JoinToken {
  token: string;
  expires_at: string;
  cluster_id: string;
  // The URL other machines join this node through (https when it serves TLS).
  peer_url?: string;
  // "sha256:" and the fingerprint of the cluster's certificate authority, which the token carries.
  ca_cert_hash?: string;
}

const readPeer = shape<ClusterPeer>({
  id: text,
  addr: str,
  suffrage: str,
  answering: optional(flag),
  since: optional(str),
  last_contact: optional(str),
  version: optional(str),
});
const readPeerURL = shape<ClusterPeerURL>({ node_id: text, url: str });
const readInner = shape<{
  enabled: boolean;
  cluster_id?: string;
  node_id?: string;
  state?: string;
  leader_id?: string;
  applied_index?: number;
  commit_index?: number;
  peers?: ClusterPeer[];
}>({
  enabled: flag,
  cluster_id: optional(str),
  node_id: optional(str),
  state: optional(str),
  leader_id: optional(str),
  applied_index: optional(num),
  commit_index: optional(num),
  peers: optional(list(readPeer)),
});
const readStatus = shape<{
  status: unknown;
  peer_urls?: ClusterPeerURL[];
  boot_error?: string;
  isolation?: NodeAlert;
  membership?: NodeAlert;
}>({
  status: (v) => v,
  peer_urls: optional(list(readPeerURL)),
  boot_error: optional(str),
  isolation: optional(readAlert),
  membership: optional(readAlert),
});
const readToken = shape<JoinToken>({
  token: text,
  expires_at: text,
  cluster_id: str,
  peer_url: optional(str),
  ca_cert_hash: optional(str),
});

export async function getClusterStatus(): Promise<ClusterStatus> {
  const outer = read('the cluster status', readStatus, await api.get('/api/v1/raft/status'));
  const s = read('the cluster status', readInner, outer.status);
  return {
    enabled: s.enabled,
    cluster_id: s.cluster_id ?? '',
    node_id: s.node_id ?? '',
    state: s.state ?? '',
    leader_id: s.leader_id ?? '',
    applied_index: s.applied_index ?? 0,
    commit_index: s.commit_index ?? 0,
    peers: s.peers ?? [],
    peer_urls: outer.peer_urls ?? [],
    boot_error: outer.boot_error ?? '',
    isolation: outer.isolation ?? null,
    membership: outer.membership ?? null,
  };
}

export async function createJoinToken(ttlMinutes: number): Promise<JoinToken> {
  return read('the join token', readToken, await api.post('/api/v1/raft/join-token', { ttl_minutes: ttlMinutes }));
}

export async function removeClusterNode(id: string): Promise<void> {
  await api.del(`/api/v1/raft/peers/${encodeURIComponent(id)}`);
}
