// The administrator's settings of this server.
import { api } from '../../../api/client';

export interface ServerConfig {
  addr: string;
  // The ports the server is reached on now: in a compose stack, the machine's ports the stack
  // publishes (not the container's listen address).
  http_port: string;
  raft_port: string;
  // The stack file sets the listen address: a compose stack.
  addr_set_by_stack: boolean;
  gin_mode: string;
  debug: string;
  keldra_hostname: string;
  keldra_ipv4: string;
  raft_enabled: string;
  raft_bind_addr: string;
  raft_advertise_addr: string;
  db_type: string;
  prometheus_enabled: string;
  prometheus_auth: string;
  prometheus_token_set: boolean;
  managed_externally: boolean;
}

export interface RestartInfo {
  restart_pending?: boolean;
  restart_required?: boolean;
  apply_mode: string;
  message?: string;
  error?: string;
  db_mode?: string;
}

export interface DeploymentUnit {
  unit: string;
  phase: string;
  message: string;
  error: string;
  updated_at: string;
  applied_generation: number;
}

export interface Deployment {
  in_container: boolean;
  managed_externally: boolean;
  apply_mode: string;
  desired_generation?: number;
  desired_error?: string;
  controller_error?: string;
  controller?: { generation: number; phase: string; message: string; error: string; updated_at: string } | null;
  units: DeploymentUnit[];
  waiting?: boolean;
}

export interface UpdateInfo {
  current: string;
  commit?: string;
  deployment: string;
  channel: string;
  latest?: string;
  update_available: boolean;
  auto_update: boolean;
  checked_at?: string;
  managed_externally?: boolean;
  deploy_webhook_configured?: boolean;
  // The last check, when it failed after the last success: when, and why.
  check_failed_at?: string;
  check_error?: string;
  // The unit systemd runs this server as; absent when systemd did not start it.
  systemd_unit?: string;
  // Present where the server cannot install a release itself (systemd runs it as a user that may
  // not replace its executable, and its unit installs no staged release): the command that
  // upgrades its package instead.
  package_upgrade?: string;
  // Why the unit's install step would refuse a release this server stages, with the command that
  // gives the unit the release key.
  install_refusal?: string;
  // An installation runs now ("Update now", or the automatic one turning automatic updates on
  // began); a successful one ends with the server's restart.
  update_running?: boolean;
  // Why the last such installation failed.
  update_error?: string;
  // Present where no release key is configured anywhere, so nothing downloaded can be verified:
  // what a release key is, where it goes, and how a build of one's own is upgraded instead.
  no_release_key?: string;
}

type Data<T> = { data: T };
const base = '/api/v1/settings';

async function post<T>(path: string, body?: unknown): Promise<T> {
  return (await api.post<Data<T>>(base + path, body ?? {})).data;
}

export async function serverConfig(): Promise<ServerConfig> {
  return (await api.get<Data<ServerConfig>>(`${base}/config`)).data;
}
export async function deployment(): Promise<Deployment> {
  const d = (await api.get<Data<Deployment>>(`${base}/deployment`)).data;
  return { ...d, units: d.units ?? [] };
}
export const saveServer = (b: { gin_mode?: string; debug?: boolean; hostname?: string; ipv4?: string; addr?: string }) =>
  post<RestartInfo>('/server', b);
export const savePorts = (http_port: string, raft_port: string) => post<RestartInfo>('/ports', { http_port, raft_port });
export const savePrometheus = (enabled: boolean, auth: boolean, token?: string) =>
  post<RestartInfo>('/prometheus', { enabled, auth, ...(token ? { token } : {}) });
export const redeploy = () => post<RestartInfo>('/redeploy');
export const testDatabase = (b: Record<string, string>) => post<{ ok: boolean; error?: string }>('/db/test', b);
export const switchDatabase = (b: Record<string, string | boolean>) => post<RestartInfo>('/db/switch', b);
export const setAutoUpdate = (enabled: boolean) => post<UpdateInfo>('/auto-update', { enabled });
export const setReleaseChannel = (channel: string) => post<UpdateInfo>('/release-channel', { channel });
export const setDeployWebhook = (url: string) => post<UpdateInfo>('/deploy-webhook', { url });
// `running`: the installation goes on after the answer (the status's update_running follows it).
export const updateNow = () => post<{ message: string; running?: boolean }>('/update-now');
// The running release and what the release sources last reported; `refresh` asks them again
// unless they answered within the last minute.
export async function versionInfo(refresh: boolean): Promise<UpdateInfo> {
  return (await api.get<Data<UpdateInfo>>(`/api/v1/version${refresh ? '?refresh=1' : ''}`)).data;
}
export async function deployWebhook(): Promise<string> {
  return (await api.get<Data<{ url: string }>>(`${base}/deploy-webhook`)).data.url;
}

// What the administrator is told after a change.
export function restartText(r: RestartInfo): string {
  if (r.error) return `Saved, but the restart could not be requested: ${r.error}`;
  if (r.message) return r.message;
  if (r.restart_pending) return 'Saved. The deployment controller restarts the server to apply it.';
  return 'Saved. Restart the server (or redeploy) to apply it.';
}
