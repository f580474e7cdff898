// Containers seen as applications, their compose files and logs, and where their public
// addresses came from.
import { api, query } from './client';
import { flag, list, nullable, num, optional, read, shape, str, text } from './guards';

export interface ContainerPort {
  private_port: number;
  public_port?: number;
  type: string;
  ip?: string;
  public_url?: string;
}

export interface AppContainer {
  id: string;
  name: string;
  image: string;
  state: string;
  status: string;
  ports: ContainerPort[] | null;
  service?: string;
  created: string;
  update_available?: boolean;
  image_version?: string;
  newer_version?: string;
  newer_major_version?: string;
}

export interface Application {
  project: string;
  host_id?: number;
  display_name: string;
  is_singleton: boolean;
  total_containers: number;
  running_containers: number;
  service_count: number;
  containers: AppContainer[];
  updates_available: number;
  patches_available: number;
  major_updates_available: number;
  icon_slug?: string;
  public_url?: string;
}

export interface ComposeView {
  project: string;
  synthetic: string;
  real?: string;
  real_available: boolean;
  config_files?: string[];
}

export interface ContainerLogs {
  available: boolean;
  logs: string;
  reason?: string;
  container: string;
}

export interface RouteStatus {
  host: string;
  url: string;
  upstream_host: string;
  upstream_port: number;
  matched_containers?: string[];
  matched_projects?: string[];
  attached: boolean;
  reason?: string;
}

export interface DirStatus {
  path: string;
  readable: boolean;
  yaml_files: number;
}

export interface DiscoveryReport {
  env_dirs?: string[];
  discovered_dirs?: string[];
  proxy_candidates?: string[];
  host_root?: string;
  dirs: DirStatus[] | null;
  routes: RouteStatus[] | null;
  nginx_dirs: DirStatus[] | null;
  nginx_routes: RouteStatus[] | null;
}

const readPort = shape<ContainerPort>({
  private_port: num,
  public_port: optional(num),
  type: str,
  ip: optional(text),
  public_url: optional(text),
});

const readContainer = shape<AppContainer>({
  id: text,
  name: str,
  image: str,
  state: str,
  status: str,
  ports: nullable(list(readPort)),
  service: optional(text),
  created: str,
  update_available: optional(flag),
  image_version: optional(text),
  newer_version: optional(text),
  newer_major_version: optional(text),
});

const readApplication = shape<Application>({
  project: text,
  host_id: optional(num),
  display_name: str,
  is_singleton: flag,
  total_containers: num,
  running_containers: num,
  service_count: num,
  containers: list(readContainer),
  updates_available: num,
  patches_available: num,
  major_updates_available: num,
  icon_slug: optional(text),
  public_url: optional(text),
});

const readApplications = shape<{ applications: Application[]; docker_available: boolean }>({
  applications: list(readApplication),
  docker_available: flag,
});

const readCompose = shape<ComposeView>({
  project: text,
  synthetic: str,
  real: optional(text),
  real_available: flag,
  config_files: optional(list(text)),
});

const readLogs = shape<ContainerLogs>({
  available: flag,
  logs: str,
  reason: optional(text),
  container: str,
});

const readDir = shape<DirStatus>({ path: text, readable: flag, yaml_files: num });
const readRoute = shape<RouteStatus>({
  host: str,
  url: str,
  upstream_host: str,
  upstream_port: num,
  matched_containers: optional(list(str)),
  matched_projects: optional(list(str)),
  attached: flag,
  reason: optional(text),
});

const readReport = shape<DiscoveryReport>({
  env_dirs: optional(list(text)),
  discovered_dirs: optional(list(text)),
  proxy_candidates: optional(list(text)),
  host_root: optional(text),
  dirs: nullable(list(readDir)),
  routes: nullable(list(readRoute)),
  nginx_dirs: nullable(list(readDir)),
  nginx_routes: nullable(list(readRoute)),
});

const appPath = (project: string) => `/api/v1/applications/${encodeURIComponent(project)}`;

export async function hostApplications(hostId: number, signal?: AbortSignal) {
  return read('the applications', readApplications, await api.get(`/api/v1/applications${query({ host_id: hostId })}`, { signal }));
}

// Every machine's applications, each marked with the machine it runs on.
export async function fleetApplications(signal?: AbortSignal) {
  return read('the applications', readApplications, await api.get('/api/v1/applications', { signal }));
}

export async function application(hostId: number, project: string, signal?: AbortSignal) {
  const body = await api.get(`${appPath(project)}${query({ host_id: hostId })}`, { signal });
  return read('the application', shape<{ application: Application }>({ application: readApplication }), body).application;
}

export async function composeView(hostId: number, project: string, signal?: AbortSignal) {
  return read('the compose view', readCompose, await api.get(`${appPath(project)}/compose${query({ host_id: hostId })}`, { signal }));
}

export async function containerLogs(hostId: number, project: string, container: string, tail: number, signal?: AbortSignal) {
  const q = query({ host_id: hostId, container, tail });
  return read('the container logs', readLogs, await api.get(`${appPath(project)}/logs${q}`, { signal }));
}

export async function proxyDiscovery(signal?: AbortSignal) {
  return read('the proxy discovery report', readReport, await api.get('/api/v1/docker/traefik-discovery', { signal }));
}
