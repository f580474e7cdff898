// This node's NetBird mesh membership: the node view, join, leave, cleanup and agent update.
// Administrators only.
import { api } from './client';
import { flag, list, nullable, read, shape, str } from './guards';

export type MeshRole = 'client' | 'router' | 'exit';

export interface MeshAgentUpdate {
  version: string;
  from: string;
  step: string;
  error: string;
  started_at: string;
  finished_at: string | null;
}

export interface MeshJoinState {
  id: string;
  op: string;
  step: string;
  error: string;
  failed_step: string;
  role: string;
  peer_name: string;
  peer_id: string;
  agent: boolean;
  agent_version: string;
  created: { kind: string; id: string; name: string }[];
  started_at: string;
  updated_at: string;
}

export interface MeshAgentView {
  runtime: string | null;
  supported: boolean;
  reason: string;
  version: string | null;
  status: { management: { url: string; connected: boolean; error: string } } | null;
  netstack: boolean;
  update_available: string;
  update: MeshAgentUpdate | null;
}

export interface MeshNodeView {
  managed: boolean;
  local: boolean;
  agent: MeshAgentView;
  join: MeshJoinState | null;
  names: { group: string; setup_key: string; network: string; exit_network: string; lan_resource: string } | null;
}

export interface MeshJoinRequest {
  role: MeshRole;
  network_id?: string;
  resources?: string | string[];
  peer_name?: string;
}

const readUpdate = shape<MeshAgentUpdate>({
  version: str,
  from: str,
  step: str,
  error: str,
  started_at: str,
  finished_at: nullable(str),
});

const readJoin = shape<MeshJoinState>({
  id: str,
  op: str,
  step: str,
  error: str,
  failed_step: str,
  role: str,
  peer_name: str,
  peer_id: str,
  agent: flag,
  agent_version: str,
  created: list(shape({ kind: str, id: str, name: str })),
  started_at: str,
  updated_at: str,
});

const readAgent = shape<MeshAgentView>({
  runtime: nullable(str),
  supported: flag,
  reason: str,
  version: nullable(str),
  status: nullable(shape({ management: shape({ url: str, connected: flag, error: str }) })),
  netstack: flag,
  update_available: str,
  update: nullable(readUpdate),
});

const readNode = shape<MeshNodeView>({
  managed: flag,
  local: flag,
  agent: readAgent,
  join: nullable(readJoin),
  names: nullable(shape({ group: str, setup_key: str, network: str, exit_network: str, lan_resource: str })),
});

export async function getMeshNode(signal?: AbortSignal): Promise<MeshNodeView> {
  return read('the mesh membership', readNode, await api.get('/api/v1/netbird/node', { signal }));
}

export async function joinMesh(req: MeshJoinRequest): Promise<MeshJoinState> {
  return read('the mesh join', readJoin, await api.post('/api/v1/netbird/node/join', req));
}

export async function leaveMesh(dropIdentity: boolean): Promise<MeshJoinState> {
  return read('the mesh leave', readJoin, await api.post('/api/v1/netbird/node/leave', { drop_identity: dropIdentity }));
}

export async function cleanupMesh(): Promise<MeshJoinState> {
  return read('the mesh cleanup', readJoin, await api.post('/api/v1/netbird/node/cleanup'));
}

export async function updateMeshAgent(version: string): Promise<MeshAgentView> {
  const body = read(
    'the agent update',
    shape<{ agent: MeshAgentView }>({ agent: readAgent }),
    await api.post('/api/v1/netbird/node/agent/update', { version }),
  );
  return body.agent;
}
