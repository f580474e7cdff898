// The gateway: its configuration, its routes and the files it renders for Traefik. Routes are
// written whole: an edit sends every member of the route it started from, so that nothing the
// form does not show is lost.
import { api } from './client';
import { flag, list, num, optional, or, read, shape, str } from './guards';

export type RouteMode = 'http' | 'passthrough' | 'redirect' | 'stream';

export interface GatewayConfig {
  enabled: boolean;
  mode: string;
  node_mac: string;
  node_name: string;
  dynamic_dir: string;
  http_port: number;
  https_port: number;
  acme_enabled: boolean;
  acme_email: string;
}

export interface GatewayRoute {
  route_id: string;
  name: string;
  mode: string;
  domain: string;
  aliases: string;
  path_prefix: string;
  target_scheme: string;
  target_host: string;
  target_port: number;
  target_https_port: number;
  redirect_url: string;
  redirect_permanent: boolean;
  redirect_preserve_path: boolean;
  protocol: string;
  listen_port: number;
  enabled: boolean;
  basic_auth_users: string[];
  public_url: string;
  target_url: string;
  effective_url: string;
  rewritten: boolean;
  protected: boolean;
}

export interface GatewayStatus {
  is_gateway_node: boolean;
  mode: string;
  file_path: string;
  route_count: number;
  last_render_at: string;
  last_error: string;
}

export interface GatewayCapabilities {
  can_manage: boolean;
  manage_kind: string;
  manage_reason: string;
  local_mac: string;
}

// The named gateway node as this node sees it: "gone" when no machine of the cluster is that
// node (it left, or none is picked), "unseen" when it has sent nothing for the liveness window.
export interface GatewayNodeHealth {
  state: string;
  name: string;
  mac: string;
  last_seen: string;
  message: string;
}

// Where a page of routes lies in the whole list.
export interface GatewayRoutePage {
  total: number;
  offset: number;
  limit: number;
}

export interface GatewayState {
  config: GatewayConfig;
  // With a page asked for: only the routes of that page, and `meta` says where it lies.
  routes: GatewayRoute[];
  meta?: GatewayRoutePage;
  status: GatewayStatus;
  capabilities: GatewayCapabilities;
  // Absent while the gateway is off.
  gateway_node?: GatewayNodeHealth;
}

export interface GatewayFile {
  name: string;
  path: string;
  content: string;
  size: number;
  missing: boolean;
  note: string;
}

const count = or(num, 0);
const bool = or(flag, false);

const readConfig = shape<GatewayConfig>({
  enabled: bool,
  mode: str,
  node_mac: str,
  node_name: str,
  dynamic_dir: str,
  http_port: count,
  https_port: count,
  acme_enabled: bool,
  acme_email: str,
});

const readRoute = shape<GatewayRoute>({
  route_id: str,
  name: str,
  mode: str,
  domain: str,
  aliases: str,
  path_prefix: str,
  target_scheme: str,
  target_host: str,
  target_port: count,
  target_https_port: count,
  redirect_url: str,
  redirect_permanent: bool,
  redirect_preserve_path: bool,
  protocol: str,
  listen_port: count,
  enabled: bool,
  basic_auth_users: list(str),
  public_url: str,
  target_url: str,
  effective_url: str,
  rewritten: bool,
  protected: bool,
});

const readState = shape<GatewayState>({
  config: readConfig,
  routes: list(readRoute),
  meta: optional(shape<GatewayRoutePage>({ total: count, offset: count, limit: count })),
  status: shape<GatewayStatus>({
    is_gateway_node: bool,
    mode: str,
    file_path: str,
    route_count: count,
    last_render_at: str,
    last_error: str,
  }),
  capabilities: shape<GatewayCapabilities>({ can_manage: bool, manage_kind: str, manage_reason: str, local_mac: str }),
  gateway_node: optional(
    shape<GatewayNodeHealth>({ state: str, name: or(str, ''), mac: or(str, ''), last_seen: or(str, ''), message: or(str, '') }),
  ),
});

// The routes the Gateway page shows at once: thousands of them would make it slow to load and
// to draw.
export const gatewayRoutePage = 50;

// The overview with one page of routes (from `offset`), or every route when no page is asked.
export async function getGateway(signal?: AbortSignal, offset?: number): Promise<GatewayState> {
  const path = offset === undefined ? '/api/v1/gateway' : `/api/v1/gateway?offset=${offset}&limit=${gatewayRoutePage}`;
  return read('the gateway', readState, await api.get(path, { signal }));
}

export async function setGatewayConfig(cfg: Partial<GatewayConfig> & { node_host_id?: number }): Promise<GatewayConfig> {
  const answer = await api.request('/api/v1/gateway/config', { method: 'PUT', body: cfg });
  return read('the gateway configuration', shape({ config: readConfig }), answer).config;
}

// The route as a request: every member the view carries that a request takes, users by name
// only (the server keeps their stored passwords).
export function requestFrom(route: GatewayRoute & Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  const view = new Set(['route_id', 'id', 'public_url', 'target_url', 'effective_url', 'rewritten', 'protected',
    'netbird_state', 'netbird_deleting', 'created_at', 'updated_at', 'basic_auth_users', 'netbird']);
  for (const [k, v] of Object.entries(route)) {
    if (!view.has(k)) out[k] = v;
  }
  out.basic_auth = route.basic_auth_users.map((user) => ({ user }));
  return out;
}

export async function createGatewayRoute(body: Record<string, unknown>): Promise<GatewayRoute> {
  return read('the route', shape({ route: readRoute }), await api.post('/api/v1/gateway/routes', body)).route;
}

export async function updateGatewayRoute(id: string, body: Record<string, unknown>): Promise<GatewayRoute> {
  const answer = await api.request(`/api/v1/gateway/routes/${encodeURIComponent(id)}`, { method: 'PUT', body });
  return read('the route', shape({ route: readRoute }), answer).route;
}

export async function deleteGatewayRoute(id: string): Promise<void> {
  await api.del(`/api/v1/gateway/routes/${encodeURIComponent(id)}`);
}

// An entry point the files name, which a Traefik run outside keldra must declare; `address` is
// set for the stream ones (":5432/tcp").
export interface GatewayEntryPoint {
  name: string;
  address: string;
}

export interface GatewayFiles {
  files: GatewayFile[];
  error: string;
  // External mode only.
  entry_points: GatewayEntryPoint[];
}

// The files answer 200 with an `error` beside what could be read.
export async function getGatewayFiles(signal?: AbortSignal): Promise<GatewayFiles> {
  const answer = await api.get('/api/v1/gateway/files', { signal });
  return read(
    'the gateway files',
    shape<GatewayFiles>({
      files: list(shape<GatewayFile>({ name: str, path: str, content: str, size: count, missing: bool, note: str })),
      error: str,
      entry_points: list(shape<GatewayEntryPoint>({ name: str, address: str })),
    }),
    answer,
  );
}

