// What an administrator does to this node's membership: leave the cluster, wipe or reset its
// consensus state, or move it to a new consensus address.
import { api } from './client';
import { flag, optional, read, shape, str } from './guards';

export interface LeaveResult {
  left: boolean;
  next: string;
}

export interface ResetResult {
  next: string;
}

export interface ReattachResult {
  raft_addr: string;
  http_url?: string;
  cluster_updated?: boolean;
  cluster_error?: string;
  persist_error?: string;
  // "running" when the move was still under way as the server had to answer; it ends in the
  // background and `message` says how to follow it.
  state?: string;
  message?: string;
}

const readLeave = shape<LeaveResult>({ left: flag, next: str });
const readReset = shape<ResetResult>({ next: str });
const readReattach = shape<ReattachResult>({
  raft_addr: str,
  http_url: optional(str),
  cluster_updated: optional(flag),
  cluster_error: optional(str),
  persist_error: optional(str),
  state: optional(str),
  message: optional(str),
});

export async function leaveCluster(): Promise<LeaveResult> {
  return read('the leave answer', readLeave, await api.post('/api/v1/raft/leave'));
}

export async function wipeClusterState(): Promise<ResetResult> {
  return read('the wipe answer', readReset, await api.post('/api/v1/raft/wipe-state'));
}

export async function factoryResetCluster(): Promise<ResetResult> {
  return read('the reset answer', readReset, await api.post('/api/v1/raft/factory-reset'));
}

// An empty address lets the server choose this machine's primary address.
export async function reattachNode(raftAddr: string): Promise<ReattachResult> {
  return read('the re-attach answer', readReattach, await api.post('/api/v1/raft/reattach', { raft_addr: raftAddr }));
}
