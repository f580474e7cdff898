// The first-run wizard's calls: open while the server has no account.
import { api } from '../../api/client';

export interface MachineHints {
  suggested_hostname: string;
  suggested_ipv4: string;
  suggested_raft_port: string;
}

export interface SetupStatus {
  setup_needed: boolean;
  running_in_docker: boolean;
  managed_externally: boolean;
  machine_hints: MachineHints;
}

// The .env settings as the server reads them (secrets come back empty).
export type ConfigValues = Record<string, string | boolean>;

export interface CompleteAnswer {
  message: string;
  restart_pending: boolean;
  db_mode?: string;
}

type Data<T> = { data: T };
const opts = { redirectOnSessionEnd: false } as const;

export async function setupStatus(): Promise<SetupStatus> {
  return (await api.get<Data<SetupStatus>>('/api/v1/setup/status', opts)).data;
}

export async function setupConfig(): Promise<ConfigValues> {
  return (await api.get<Data<{ config: ConfigValues }>>('/api/v1/setup/config', opts)).data.config;
}

export async function previewEnv(config: ConfigValues): Promise<string> {
  return (await api.post<Data<{ content: string }>>('/api/v1/setup/preview-env', { config }, opts)).data.content;
}

export async function testDatabase(config: ConfigValues): Promise<{ ok: boolean; error?: string }> {
  return (await api.post<Data<{ ok: boolean; error?: string }>>('/api/v1/setup/db/test', config, opts)).data;
}

export async function completeSetup(config: ConfigValues, email: string, password: string): Promise<CompleteAnswer> {
  const body = { config, admin_email: email, admin_password: password };
  return (await api.post<Data<CompleteAnswer>>('/api/v1/setup/complete', body, opts)).data;
}

// A token signing secret made in this browser: 32 random bytes as hexadecimal.
export function newSecret(): string {
  const bytes = new Uint8Array(32);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// The preview as shown: the signing secrets are never put on the screen.
export function maskSecrets(content: string): string {
  return content.replace(
    /^((?:JWT_SECRET|REFRESH_SECRET|PROMETHEUS_TOKEN|RAFT_BRIDGE_SHARED_SECRET)=).*$/gm,
    '$1••••••••',
  ).replace(/(password=)('(?:\\.|[^'])*'|\S+)/g, '$1••••••••');
}
