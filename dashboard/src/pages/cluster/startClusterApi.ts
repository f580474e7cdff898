// Turning a standalone server into the first node of a cluster, and the addresses to offer.
import { api, query } from '../../api/client';

export interface AdvertiseCandidate {
  url: string;
  reachable: boolean;
  error?: string;
}

export interface AdvertiseHints {
  ipv4: string;
  raft_addr: string;
  candidates: AdvertiseCandidate[];
}

export interface StartRequest {
  node_id?: string;
  advertise_addr?: string;
  advertise_url?: string;
}

export interface StartAnswer {
  message: string;
  cluster_id: string;
  node_id: string;
  advertise_addr: string;
}

type Data<T> = { data: T };

export async function advertiseHints(origin: string): Promise<AdvertiseHints> {
  return (await api.get<Data<AdvertiseHints>>(`/api/v1/cluster/advertise-hints${query({ origin })}`)).data;
}

export async function startCluster(req: StartRequest): Promise<StartAnswer> {
  return (await api.post<Data<StartAnswer>>('/api/v1/cluster/start', req)).data;
}

// The URL to advertise first: the first one this server could reach, else the first at all.
export function preferredURL(hints: AdvertiseHints): string {
  return (hints.candidates.find((c) => c.reachable) ?? hints.candidates[0])?.url ?? '';
}

export interface AdminJoinRequest {
  peer_url: string;
  token: string;
  node_id?: string;
}

export interface AdminJoinAnswer {
  message: string;
  cluster_id: string;
  node_id: string;
}

// A server that is set up joins a cluster; its data is replaced by the cluster's, which the
// caller has acknowledged.
export async function joinClusterAsAdmin(req: AdminJoinRequest): Promise<AdminJoinAnswer> {
  return (await api.post<Data<AdminJoinAnswer>>('/api/v1/cluster/join', { ...req, acknowledge_data_loss: true })).data;
}
